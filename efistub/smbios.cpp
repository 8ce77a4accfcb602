// SMBIOS lookups through the firmware's SMBIOS protocol: the first structure of a type and a
// numbered string of a structure.
#include "efistub/efi_smbios.h"
#include "efistub/stub.h"
#include "lib/string.h"

const smbios_header* efi_smbios_first_record_of_type(uint8_t type)
{
    EFI_SMBIOS_PROTOCOL* smbios = nullptr;
    if (efi_bs()->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&smbios)) != EFI_SUCCESS)
        return nullptr;
    // This starting handle makes the search begin at the first structure.
    uint16_t handle = SMBIOS_HANDLE_PI_RESERVED;
    smbios_header* record = nullptr;
    if (smbios->GetNext(smbios, &handle, &type, &record, nullptr) != EFI_SUCCESS)
        return nullptr;
    return record;
}

const char* efi_smbios_record_string(const smbios_header* record, const uint8_t* number_field)
{
    if (!record)
        return nullptr;
    const char* s = reinterpret_cast<const char*>(record) + record->length;
    uint8_t n = *number_field;
    if (n == 0)
        return nullptr;
    // Strings are numbered from 1; an empty string ends the set.
    for (uint8_t i = 1; i < n; i++) {
        if (!*s)
            return nullptr;
        s += strlen(s) + 1;
    }
    return *s ? s : nullptr;
}
