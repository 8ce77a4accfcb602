// On the listed Apple models the firmware is told the operating system through Apple's set-OS
// protocol: vendor "Apple Inc." (protocol version 2 and later), then version "Mac OS X 10.9".
#include "efistub/efi_smbios.h"
#include "efistub/stub.h"
#include "lib/string.h"

namespace {

constexpr char apple_set_os_models[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

constexpr CHAR16 apple_vendor[6] = {'A', 'p', 'p', 'l', 'e', 0};

bool model_listed(const char* product)
{
    for (const char* model : apple_set_os_models)
        if (!strcmp(product, model))
            return true;
    return false;
}

} // namespace

void efi_apple_set_os()
{
    // The whole text with its terminator: a vendor that only begins with "Apple" is another one.
    // memcmp stops at the first difference, so a shorter vendor is not read past its end.
    const CHAR16* vendor = efi_systab_ptr->FirmwareVendor;
    if (!vendor || memcmp(vendor, apple_vendor, sizeof apple_vendor) != 0)
        return;
    const smbios_header* record = efi_smbios_first_record_of_type(SMBIOS_TYPE_SYSTEM_INFORMATION);
    if (!record)
        return;
    const char* product =
        efi_smbios_record_string(record, reinterpret_cast<const uint8_t*>(record) + SMBIOS_SYSTEM_PRODUCT_NAME);
    if (!product || !model_listed(product))
        return;
    apple_set_os_protocol* set_os = nullptr;
    if (efi_bs()->LocateProtocol(&APPLE_SET_OS_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&set_os)) !=
        EFI_SUCCESS)
        return;
    if (set_os->version >= 2 && set_os->set_os_vendor("Apple Inc.") != EFI_SUCCESS)
        efi_stub_log("\0013ERROR: Failed to set OS vendor via apple_set_os\n");
    if (set_os->version != 0 && set_os->set_os_version("Mac OS X 10.9") != EFI_SUCCESS)
        efi_stub_log("\0013ERROR: Failed to set OS version via apple_set_os\n");
}
