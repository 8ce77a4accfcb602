// The e820 memory-map entry of the boot-parameter page and of SETUP_E820_EXT nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct [[gnu::packed]] boot_e820_entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};

enum e820_type : uint32_t {
    E820_TYPE_RAM = 1,
    E820_TYPE_RESERVED = 2,
    E820_TYPE_ACPI = 3,
    E820_TYPE_NVS = 4,
    E820_TYPE_UNUSABLE = 5,
    E820_TYPE_PMEM = 7,
};

static_assert(sizeof(boot_e820_entry) == 20);
static_assert(offsetof(boot_e820_entry, size) == 8);
static_assert(offsetof(boot_e820_entry, type) == 16);
