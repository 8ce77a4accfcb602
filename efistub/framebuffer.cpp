// The framebuffer step before the exit from boot services: the graphics output instance to use,
// the mode video=efifb: asks for, and screen_info filled from the mode the firmware then has.
#include "efistub/efi_video.h"
#include "efistub/stub.h"
#include "lib/string.h"

namespace {

// Picks a graphics output instance and a mode, then translates the firmware's description into
// screen_info. Control runs from efi_describe_framebuffer, which sizes the handle list, through
// efi_configure_framebuffer, which calls choose_instance, choose_mode and fill_screen_info in that
// order. The mode choosers read efi_efifb_request and only return a mode number; the switch itself
// happens in one place, and a rejected request falls back to the current mode. This test admits
// formats with a linear framebuffer and excludes PixelBltOnly, which has none to describe.
[[nodiscard]] bool format_usable(int32_t pixel_format) { return pixel_format <= PixelBitMask; }

// The first usable instance on a console-output handle, else the first usable one.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_instance(const EFI_GUID* guid, EFI_HANDLE* handles, UINTN count)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
        if (bs->HandleProtocol(handles[i], guid, reinterpret_cast<void**>(&gop)) != EFI_SUCCESS)
            continue;
        if (!format_usable(gop->Mode->Info->PixelFormat))
            continue;
        void* console = nullptr;
        if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
            return gop;
        if (!first)
            first = gop;
    }
    return first;
}

uint32_t choose_numbered_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t wanted)
{
    uint32_t cur = gop->Mode->Mode;
    if (wanted == cur)
        return cur;
    if (wanted >= gop->Mode->MaxMode) {
        efi_stub_log("\0013ERROR: Requested mode is invalid\n");
        return cur;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (efi_gop_query_mode(gop, wanted, &info) != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Couldn't get mode information\n");
        return cur;
    }
    if (!format_usable(info.PixelFormat)) {
        efi_stub_log("\0013ERROR: Invalid PixelFormat\n");
        return cur;
    }
    return wanted;
}

bool mode_matches(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info, const efifb_request& want)
{
    return info.HorizontalResolution == want.width && info.VerticalResolution == want.height &&
           (want.pixel_format < 0 || want.pixel_format == info.PixelFormat) &&
           (want.depth == 0 || want.depth == efi_gop_bits_per_pixel(&info));
}

uint32_t choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, const efifb_request& want)
{
    uint32_t cur = gop->Mode->Mode;
    if (mode_matches(*gop->Mode->Info, want))
        return cur;
    for (uint32_t i = 0; i < gop->Mode->MaxMode; i++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (i == cur || efi_gop_query_mode(gop, i, &info) != EFI_SUCCESS || !format_usable(info.PixelFormat))
            continue;
        if (mode_matches(info, want))
            return i;
    }
    efi_stub_log("\0013ERROR: Couldn't find requested mode\n");
    return cur;
}

// The largest area, then the most bits per pixel; ties keep the earlier choice (the current mode).
uint32_t choose_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    uint32_t cur = gop->Mode->Mode, best = cur;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* current = gop->Mode->Info;
    uint32_t best_area = current->HorizontalResolution * current->VerticalResolution;
    uint8_t best_depth = efi_gop_bits_per_pixel(current);
    for (uint32_t i = 0; i < gop->Mode->MaxMode; i++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (i == cur || efi_gop_query_mode(gop, i, &info) != EFI_SUCCESS || !format_usable(info.PixelFormat))
            continue;
        uint32_t area = info.HorizontalResolution * info.VerticalResolution;
        uint8_t depth = efi_gop_bits_per_pixel(&info);
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = i;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    const efifb_request& want = efi_efifb_request;
    switch (want.option) {
    case EFIFB_OPT_MODE:
        return choose_numbered_mode(gop, want.mode_number);
    case EFIFB_OPT_RES:
        return choose_resolution(gop, want);
    case EFIFB_OPT_AUTO:
        return choose_largest(gop);
    case EFIFB_OPT_LIST:
        efi_gop_list_modes(gop);
        return gop->Mode->Mode;
    default:
        return gop->Mode->Mode;
    }
}

void fill_screen_info(screen_info* si, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode->Info;
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = static_cast<uint16_t>(info->HorizontalResolution);
    si->lfb_height = static_cast<uint16_t>(info->VerticalResolution);
    si->lfb_base = static_cast<uint32_t>(mode->FrameBufferBase);
    si->ext_lfb_base = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
    si->capabilities = VIDEO_CAPABILITY_SKIP_QUIRKS | (si->ext_lfb_base ? VIDEO_CAPABILITY_64BIT_BASE : 0);
    si->pages = 1;
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK& masks = info->PixelInformation;
        uint8_t pos = 0, size = 0;
        efi_gop_mask_pos_width(masks.RedMask, &pos, &size);
        si->red_pos = pos, si->red_size = size;
        efi_gop_mask_pos_width(masks.GreenMask, &pos, &size);
        si->green_pos = pos, si->green_size = size;
        efi_gop_mask_pos_width(masks.BlueMask, &pos, &size);
        si->blue_pos = pos, si->blue_size = size;
        efi_gop_mask_pos_width(masks.ReservedMask, &pos, &size);
        si->rsvd_pos = pos, si->rsvd_size = size;
        si->lfb_depth = static_cast<uint16_t>(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
        si->lfb_linelength = static_cast<uint16_t>(uint32_t(si->lfb_depth) * info->PixelsPerScanLine / 8);
    } else {
        bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        si->red_pos = rgb ? 0 : 16;
        si->green_pos = 8;
        si->blue_pos = rgb ? 16 : 0;
        si->rsvd_pos = 24;
        si->lfb_depth = 32;
        si->lfb_linelength = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
    }
    si->lfb_size = uint32_t(si->lfb_linelength) * si->lfb_height;
}

} // namespace

uint8_t efi_gop_bits_per_pixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info)
{
    if (info->PixelFormat != PixelBitMask)
        return 32;
    const EFI_PIXEL_BITMASK& m = info->PixelInformation;
    uint32_t all = m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask;
    if (!all)
        return 0;
    return static_cast<uint8_t>(32 - __builtin_clz(all) - __builtin_ctz(all));
}

void efi_gop_mask_pos_width(uint32_t mask, uint8_t* pos, uint8_t* size)
{
    if (!mask) {
        *pos = 0;
        *size = 0;
        return;
    }
    *pos = static_cast<uint8_t>(__builtin_ctz(mask));
    *size = static_cast<uint8_t>(32 - __builtin_clz(mask) - *pos);
}

EFI_STATUS efi_gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t mode,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* out)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    UINTN size = 0;
    EFI_STATUS status = gop->QueryMode(gop, mode, &size, &info);
    if (status != EFI_SUCCESS)
        return status;
    *out = *info;
    (void)efi_bs()->FreePool(info);
    return EFI_SUCCESS;
}

EFI_STATUS efi_configure_framebuffer(screen_info* si, const EFI_GUID* guid, UINTN list_size)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    EFI_HANDLE* handles = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, list_size, reinterpret_cast<void**>(&handles));
    if (status != EFI_SUCCESS)
        return status;
    status = bs->LocateHandle(ByProtocol, guid, nullptr, &list_size, handles);
    if (status == EFI_SUCCESS) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_instance(guid, handles, list_size / sizeof(EFI_HANDLE));
        if (!gop) {
            status = EFI_NOT_FOUND;
        } else {
            uint32_t mode = choose_mode(gop);
            if (mode != gop->Mode->Mode && gop->SetMode(gop, mode) != EFI_SUCCESS)
                efi_stub_log("\0013ERROR: Failed to set requested mode\n");
            fill_screen_info(si, gop->Mode);
        }
    }
    (void)bs->FreePool(handles);
    return status;
}

void efi_describe_framebuffer(boot_params* params)
{
    screen_info* si = &params->screen_info;
    memset(si, 0, sizeof *si);
    UINTN size = 0;
    EFI_STATUS status = efi_bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL)
        status = efi_configure_framebuffer(si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    if (status != EFI_SUCCESS)
        efi_uga_fallback(si);
}
