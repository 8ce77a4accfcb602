// The initrd: first from a LoadFile2 protocol on the fixed vendor media device path (measured), else
// from the initrd= files of the load options; published as a configuration table either way.
#include "efistub/stub.h"

namespace {

// Fetches the initial ramdisk into pages and tells the kernel its address and size.
// efi_load_initrd_image asks load_from_load_file2 first and turns to the command line only on
// EFI_NOT_FOUND; other errors end the attempt. Either source fills an initrd_buffer, and
// publish_initrd then takes charge of its pages, releasing them if the table cannot be installed.
// The device path is packed because the firmware reads it as consecutive bytes.
struct [[gnu::packed]] initrd_device_path {
    EFI_DEVICE_PATH_PROTOCOL vendor;
    EFI_GUID guid;
    EFI_DEVICE_PATH_PROTOCOL end;
};
// A 4-byte header, a 16-byte GUID and a 4-byte end node make 24; the vendor node's own length of
// 20 covers the first two.
static_assert(sizeof(initrd_device_path) == 24);

constexpr initrd_device_path initrd_media_device_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
    RAVEX_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

constexpr CHAR16 initrd_option_name[] = {'i', 'n', 'i', 't', 'r', 'd', '=', 0};

struct initrd_buffer {
    uint64_t base;
    uint64_t size;      // bytes of initrd data
    uint64_t allocated; // bytes the pages were allocated for
};

// Loads the LoadFile2 initrd; EFI_NOT_FOUND when there is none to be had.
EFI_STATUS load_from_load_file2(uint64_t hard_limit, initrd_buffer* out)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    EFI_DEVICE_PATH_PROTOCOL* dp = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_device_path.vendor);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle);
    if (status != EFI_SUCCESS)
        return status;
    EFI_LOAD_FILE2_PROTOCOL* lf2 = nullptr;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&lf2));
    if (status != EFI_SUCCESS)
        return status;
    UINTN length = 0;
    if (lf2->LoadFile(lf2, dp, 0, &length, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    uint64_t address = 0;
    status = efi_alloc_pages_below(length, &address, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    // The firmware may write back another length; release with the one the pages were sized for.
    UINTN loaded = length;
    if (lf2->LoadFile(lf2, dp, 0, &loaded, efi_ptr<void>(address)) != EFI_SUCCESS) {
        efi_release_pages(length, address);
        return EFI_LOAD_ERROR;
    }
    uint64_t size = loaded < length ? loaded : length;
    efi_stub_log("\0016Loaded initrd from RAVEX_EFI_INITRD_MEDIA_GUID device path\n");
    if (size != 0 && efi_log_tagged_measurement(address, size, EFI_EVENT_INITRD) == EFI_SUCCESS)
        efi_stub_log("\0016Measured initrd data into PCR 9\n");
    *out = {address, size, length};
    return EFI_SUCCESS;
}

EFI_STATUS publish_initrd(const initrd_buffer& initrd, ravex_efi_initrd** out)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    ravex_efi_initrd* table = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof *table, reinterpret_cast<void**>(&table));
    if (status == EFI_SUCCESS) {
        table->base = initrd.base;
        table->size = initrd.size;
        status = bs->InstallConfigurationTable(&RAVEX_EFI_INITRD_MEDIA_GUID, table);
        if (status == EFI_SUCCESS) {
            if (out)
                *out = table;
            return EFI_SUCCESS;
        }
        (void)bs->FreePool(table);
    }
    efi_release_pages(initrd.allocated, initrd.base);
    return status;
}

} // namespace

EFI_STATUS efi_load_initrd_image(EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t soft_limit, uint64_t hard_limit,
                                 ravex_efi_initrd** out)
{
    if (opt_noinitrd)
        return EFI_SUCCESS;
    initrd_buffer initrd = {0, 0, 0};
    EFI_STATUS status = load_from_load_file2(hard_limit, &initrd);
    if (status == EFI_NOT_FOUND) {
        if (!image)
            return EFI_SUCCESS;
        status = efi_load_cmdline_files(image, initrd_option_name, sizeof initrd_option_name - sizeof(CHAR16),
                                        soft_limit, hard_limit, &initrd.base, &initrd.size);
        initrd.allocated = initrd.size;
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status == EFI_SUCCESS)
            efi_stub_log("\0016Loaded initrd from command line option\n");
    }
    if (status == EFI_SUCCESS)
        status = publish_initrd(initrd, out);
    if (status != EFI_SUCCESS)
        efi_stub_log("\0013ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
