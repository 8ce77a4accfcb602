// The two ways into the stub: the PE entry the firmware calls, and the EFI handover entry a boot
// loader calls with a boot-parameter page it filled. Also the stub's way out through Exit.
#include "efistub/stub.h"
#include "lib/string.h"

EFI_SYSTEM_TABLE* efi_systab_ptr;
EFI_LOADED_IMAGE_PROTOCOL* efi_loaded_image;

namespace {

constexpr uint8_t LOADER_TYPE_EFI_STUB = 0x21;

} // namespace

bool efi_systab_signature_ok(const EFI_SYSTEM_TABLE* systab)
{
    return systab && systab->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE;
}

void efi_terminate_image(EFI_HANDLE image, EFI_STATUS status)
{
    (void)efi_bs()->Exit(image, status, 0, nullptr);
    // Exit does not return; firmware that does gets no second chance to run the image.
    efi_halt_forever();
}

extern "C" EFIAPI EFI_STATUS efi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* systab)
{
    efi_systab_ptr = systab;
    // Without the signature the table's Exit cannot be trusted either: returning is the firmware's
    // own way out.
    if (!efi_systab_signature_ok(systab))
        return EFI_INVALID_PARAMETER;
    EFI_STATUS status =
        efi_bs()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&efi_loaded_image));
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        efi_terminate_image(image, status);
    }
    uint64_t page = 0;
    status = efi_alloc_pages_below(sizeof(boot_params), &page, ~0ull);
    if (status != EFI_SUCCESS)
        efi_terminate_image(image, status);
    boot_params* params = efi_ptr<boot_params>(page);
    memset(params, 0, sizeof *params);
    params->hdr.type_of_loader = LOADER_TYPE_EFI_STUB;
    params->hdr.root_flags = 1;
    params->hdr.vid_mode = 0xffff;
    params->hdr.initrd_addr_max = 0x7fffffff;

    char* cmdline = efi_load_options_to_cmdline(efi_loaded_image);
    if (!cmdline) {
        efi_release_pages(sizeof(boot_params), page);
        efi_terminate_image(image, EFI_OUT_OF_RESOURCES);
    }
    params->hdr.cmd_line_ptr = static_cast<uint32_t>(efi_addr(cmdline));
    params->ext_cmd_line_ptr = static_cast<uint32_t>(efi_addr(cmdline) >> 32);
    efi_stub_entry(image, systab, params);
}

extern "C" void efi_handover_protocol_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* systab, boot_params* params)
{
    // The loader copied the image without clearing its zero-initialised data.
    efi_clear_bss();
    efi_stub_entry(image, systab, params);
}
