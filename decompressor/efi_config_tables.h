// Finds the firmware's configuration tables through the boot-parameter page after an earlier
// UEFI stage, reading the firmware structures in place. Prints nothing: callers decide.
#pragma once
#include <stdint.h>

struct boot_params;

enum : int32_t { boot_efi_64 = 0, boot_efi_32 = 1, boot_efi_none = 2 };

[[nodiscard]] int32_t boot_efi_kind(const boot_params& page);
[[nodiscard]] uint64_t boot_efi_systab_address(const boot_params& page);
// 0 with the array's address and entry count stored, or -22.
[[nodiscard]] int32_t boot_efi_config_table_list(const boot_params& page, uint64_t* tables, uint32_t* count);
// VendorTable of the first entry whose GUID (two halves in memory byte order) matches, or 0.
[[nodiscard]] uint64_t boot_efi_config_table_lookup(const boot_params& page, uint64_t tables, uint32_t count,
                                                    uint64_t guid_lo, uint64_t guid_hi);
