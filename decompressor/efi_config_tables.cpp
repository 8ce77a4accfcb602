/*
 * Reads the EFI fields of the boot-parameter page to find the firmware's configuration table array
 * and to look up an entry by GUID. The loader signature decides between the 64-bit and 32-bit
 * layouts, and both the listing and the lookup ask for it afresh. A caller first gets the array's
 * address and count from boot_efi_config_table_list and then hands them to
 * boot_efi_config_table_lookup with the same page.
 */
#include "decompressor/efi_config_tables.h"

#include "decompressor/phys_read.h"
#include "decompressor/setup_data_walk.h"
#include "include/boot_params.h"

namespace {

constexpr int32_t einval = -22;
constexpr uint32_t setup_efi = 4;

constexpr uint64_t systab64_count = 0x68;
constexpr uint64_t systab64_tables = 0x70;
constexpr uint64_t systab32_count = 0x40;
constexpr uint64_t systab32_tables = 0x44;
constexpr uint64_t efi_setup_data_tables = 16;

uint32_t signature_of(const char (&text)[5])
{
    // Packs the characters in little-endian order, as the field lies in memory: "EL64" becomes
    // 0x34364c45.
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

// The tables field of the first SETUP_EFI node, 0 when there is none (or it is too short).
uint64_t setup_efi_tables(const boot_params& page)
{
    setup_data_walk walk;
    setup_data_view node;
    setup_data_walk_begin(walk, page.hdr.setup_data);
    while (setup_data_walk_next(walk, node)) {
        if (node.type != setup_efi)
            continue;
        // The field takes bytes 16 to 23, so the node needs at least 24. A shorter one ends the
        // search; later nodes are not tried.
        if (node.len < efi_setup_data_tables + 8)
            return 0;
        return phys_read<uint64_t>(node.data + efi_setup_data_tables);
    }
    return 0;
}

} // namespace

int32_t boot_efi_kind(const boot_params& page)
{
    const uint32_t sig = page.efi_info.efi_loader_signature;
    if (sig == signature_of("EL64"))
        return boot_efi_64;
    if (sig == signature_of("EL32"))
        return boot_efi_32;
    return boot_efi_none;
}

uint64_t boot_efi_systab_address(const boot_params& page)
{
    return uint64_t(page.efi_info.efi_systab) | uint64_t(page.efi_info.efi_systab_hi) << 32;
}

int32_t boot_efi_config_table_list(const boot_params& page, uint64_t* tables, uint32_t* count)
{
    if (!tables || !count)
        return einval;
    const uint64_t systab = boot_efi_systab_address(page);
    if (!systab)
        return einval;
    switch (boot_efi_kind(page)) {
    case boot_efi_64: {
        // A non-zero address from setup_data takes precedence over the one in the system table,
        // but the count still comes from the system table.
        const uint64_t override_tables = setup_efi_tables(page);
        *tables = override_tables ? override_tables : phys_read<uint64_t>(systab + systab64_tables);
        *count = phys_read<uint32_t>(systab + systab64_count);
        return 0;
    }
    case boot_efi_32:
        *tables = phys_read<uint32_t>(systab + systab32_tables);
        *count = phys_read<uint32_t>(systab + systab32_count);
        return 0;
    // Without a known signature the layout is unknown, so nothing is read and the outputs stay
    // untouched.
    default:
        return einval;
    }
}

uint64_t boot_efi_config_table_lookup(const boot_params& page, uint64_t tables, uint32_t count, uint64_t guid_lo,
                                      uint64_t guid_hi)
{
    const int32_t kind = boot_efi_kind(page);
    if (kind == boot_efi_none)
        return 0;
    // An entry is a 16-byte GUID and a table pointer of 8 or 4 bytes, without padding in the
    // 32-bit layout.
    const uint64_t stride = kind == boot_efi_64 ? 24 : 20;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = tables + i * stride;
        if (phys_read<uint64_t>(entry) != guid_lo || phys_read<uint64_t>(entry + 8) != guid_hi)
            continue;
        return kind == boot_efi_64 ? phys_read<uint64_t>(entry + 16) : phys_read<uint32_t>(entry + 16);
    }
    return 0;
}
