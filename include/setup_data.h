// The setup_data chain: variable-length nodes linked by physical address from the setup header.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The flexible array adds nothing to sizeof, so sizeof is the bare 16-byte header and a node's
// payload starts right behind it. The next field holds a physical address, not a pointer.
struct [[gnu::packed]] setup_data {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint8_t data[];
};

enum setup_data_type : uint32_t {
    SETUP_NONE = 0,
    SETUP_E820_EXT = 1,
    SETUP_DTB = 2,
    SETUP_PCI = 3,
    SETUP_EFI = 4,
    SETUP_APPLE_PROPERTIES = 5,
    SETUP_JAILHOUSE = 6,
    SETUP_CC_BLOB = 7,
    SETUP_IMA = 8,
    SETUP_RNG_SEED = 9,
    SETUP_ENUM_MAX = SETUP_RNG_SEED,
    SETUP_INDIRECT = 0x80000000u,
    // Highest plain type with the indirect bit set: 9 | 0x80000000 = 0x80000009.
    SETUP_TYPE_MAX = SETUP_ENUM_MAX | SETUP_INDIRECT,
};

constexpr size_t SETUP_DATA_HEADER_SIZE = 16;

struct [[gnu::packed]] setup_indirect {
    uint32_t type;
    uint32_t reserved;
    uint64_t len;
    uint64_t addr;
};

struct [[gnu::packed]] efi_setup_data {
    uint64_t fw_vendor;
    uint64_t __unused;
    uint64_t tables;
    uint64_t smbios;
    uint64_t reserved[8];
};

// The first three fields repeat the setup_data header, so cc_blob_address lands at offset 16,
// where data begins; _pad rounds the 20 bytes up to 24.
struct [[gnu::packed]] cc_setup_data {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint32_t cc_blob_address;
    uint32_t _pad;
};

// These layouts are shared with the loader, so a changed offset or size must stop the build.
static_assert(sizeof(setup_data) == SETUP_DATA_HEADER_SIZE);
static_assert(offsetof(setup_data, type) == 8);
static_assert(offsetof(setup_data, len) == 12);
static_assert(offsetof(setup_data, data) == 16);
static_assert(sizeof(setup_indirect) == 24);
static_assert(offsetof(setup_indirect, len) == 8);
static_assert(offsetof(setup_indirect, addr) == 16);
static_assert(sizeof(efi_setup_data) == 96);
static_assert(offsetof(efi_setup_data, tables) == 16);
static_assert(offsetof(efi_setup_data, smbios) == 24);
static_assert(sizeof(cc_setup_data) == 24);
static_assert(offsetof(cc_setup_data, cc_blob_address) == 16);
