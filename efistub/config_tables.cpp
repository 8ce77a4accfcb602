// Firmware configuration tables by GUID, and the stub's decompression error callback.
#include "efistub/stub.h"
#include "lib/string.h"

bool efi_guid_equal(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

void* efi_config_table_lookup(EFI_GUID guid)
{
    const EFI_SYSTEM_TABLE* systab = efi_systab_ptr;
    for (UINTN i = 0; i < systab->NumberOfTableEntries; i++)
        if (efi_guid_equal(systab->ConfigurationTable[i].VendorGuid, guid))
            return systab->ConfigurationTable[i].VendorTable;
    return nullptr;
}

void efi_report_decompress_failure(const char* message)
{
    efi_stub_log("\0014WARNING: Decompression failed: %s\n", message);
}
