// The unaccepted-memory table: a bitmap, one bit per unit of memory the kernel still has to
// accept, handed over as a UEFI configuration table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efistub/efi.h"

struct efi_unaccepted_memory {
    uint32_t version;
    uint32_t unit_size;
    uint64_t phys_base;
    uint64_t size; // bytes of bitmap
    uint64_t bitmap[];
};
static_assert(offsetof(efi_unaccepted_memory, unit_size) == 4);
static_assert(offsetof(efi_unaccepted_memory, phys_base) == 8);
static_assert(offsetof(efi_unaccepted_memory, size) == 16);
static_assert(offsetof(efi_unaccepted_memory, bitmap) == 24);

constexpr EFI_GUID UNACCEPTED_BITMAP_TABLE_GUID = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

constexpr uint32_t UNACCEPTED_TABLE_VERSION = 1;
constexpr uint32_t UNACCEPTED_UNIT_SIZE = 0x200000;

// The table in use, null when there is none.
extern efi_unaccepted_memory* unaccepted_table_ptr;

// A table of the understood version whose unit is a power of two of at least 4 KiB and whose base
// is a multiple of it: the only kind the bitmap arithmetic can use.
[[nodiscard]] bool unaccepted_table_usable(const efi_unaccepted_memory* table);
