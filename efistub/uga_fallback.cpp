// The older UGA draw protocol, used when no graphics output instance is usable: it gives only the
// resolution. The first UGA instance on a PCI device wins, else the first one.
#include "efistub/efi_pci.h"
#include "efistub/efi_video.h"
#include "efistub/stub.h"

void efi_uga_fallback(screen_info* si)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    UINTN size = 0;
    if (bs->LocateHandle(ByProtocol, &EFI_UGA_DRAW_PROTOCOL_GUID, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return;
    EFI_HANDLE* handles = nullptr;
    if (bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void**>(&handles)) != EFI_SUCCESS)
        return;
    if (bs->LocateHandle(ByProtocol, &EFI_UGA_DRAW_PROTOCOL_GUID, nullptr, &size, handles) != EFI_SUCCESS) {
        (void)bs->FreePool(handles);
        return;
    }
    uint32_t width = 0, height = 0;
    bool taken = false;
    for (UINTN i = 0; i < size / sizeof(EFI_HANDLE); i++) {
        EFI_UGA_DRAW_PROTOCOL* uga = nullptr;
        if (bs->HandleProtocol(handles[i], &EFI_UGA_DRAW_PROTOCOL_GUID, reinterpret_cast<void**>(&uga)) != EFI_SUCCESS)
            continue;
        void* pci = nullptr;
        (void)bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, &pci);
        uint32_t w = 0, h = 0, depth = 0, refresh = 0;
        if (uga->GetMode(uga, &w, &h, &depth, &refresh) != EFI_SUCCESS)
            continue;
        if (!taken || pci) {
            width = w;
            height = h;
        }
        if (pci)
            break;
        taken = true;
    }
    if (width || height) {
        si->orig_video_isVGA = VIDEO_TYPE_EFI;
        si->lfb_width = static_cast<uint16_t>(width);
        si->lfb_height = static_cast<uint16_t>(height);
        si->lfb_depth = 32;
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        si->red_pos = 16;
        si->green_pos = 8;
        si->blue_pos = 0;
        si->rsvd_pos = 24;
    }
    (void)bs->FreePool(handles);
}
