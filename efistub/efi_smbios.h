// The firmware's SMBIOS protocol, the lookups of a structure and of its strings, and Apple's
// set-OS protocol.
#pragma once

#include "efistub/efi.h"

// The header every SMBIOS structure begins with; its strings follow the formatted area.
struct [[gnu::packed]] smbios_header {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
};
static_assert(sizeof(smbios_header) == 4);

constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr uint8_t SMBIOS_SYSTEM_PRODUCT_NAME = 5; // offset of the product name's string number
constexpr uint16_t SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

struct EFI_SMBIOS_PROTOCOL {
    EFI_UNUSED_SLOT Add;
    EFI_UNUSED_SLOT UpdateString;
    EFI_UNUSED_SLOT Remove;
    EFI_STATUS(EFIAPI* GetNext)(EFI_SMBIOS_PROTOCOL*, uint16_t*, uint8_t*, smbios_header**, EFI_HANDLE*);
    uint8_t MajorVersion;
    uint8_t MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);

constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

// Apple's set-OS protocol: its members take only the text (no protocol pointer).
struct apple_set_os_protocol {
    uint64_t version;
    EFI_STATUS(EFIAPI* set_os_version)(const char*);
    EFI_STATUS(EFIAPI* set_os_vendor)(const char*);
};
static_assert(offsetof(apple_set_os_protocol, set_os_version) == 8);
static_assert(offsetof(apple_set_os_protocol, set_os_vendor) == 16);

constexpr EFI_GUID APPLE_SET_OS_PROTOCOL_GUID = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};

[[nodiscard]] const smbios_header* efi_smbios_first_record_of_type(uint8_t type);
// The string whose number the byte at number_field holds (inside the record's formatted area),
// or null when the number is 0 or the record has fewer strings.
[[nodiscard]] const char* efi_smbios_record_string(const smbios_header* record, const uint8_t* number_field);
