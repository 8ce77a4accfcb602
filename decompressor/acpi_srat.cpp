/*
 * Follows the firmware's tables from the RSDP through the XSDT or RSDT to the SRAT and gathers the
 * memory ranges that are not hot-pluggable. acpi_srat_fixed_ranges runs the steps in that order
 * and returns 0 as soon as one finds nothing. The entry width chosen with the root table has to
 * travel on to find_srat, which reads the pointer array by it. The result is the number of valid
 * entries at the front of immovable_regions; after a 0 the array may still hold ranges and must
 * not be read.
 */
#include "decompressor/acpi.h"

#include "decompressor/fatal.h"
#include "decompressor/phys_read.h"
#include "include/boot_params.h"
#include "lib/cmdline.h"
#include "lib/string.h"

phys_range immovable_regions[immovable_region_max];

namespace {

constexpr uint64_t sdt_header_size = 36;
// The 36-byte common header plus 12 bytes of SRAT fields come before the first subtable.
constexpr uint64_t srat_subtables = 48;
constexpr uint8_t srat_memory_affinity = 1;
constexpr uint32_t srat_hot_pluggable = 1u << 1;
constexpr uint64_t acpi_rsdp_value_max = 18;

bool acpi_option_is(const char* word, int32_t length)
{
    char value[10];
    // Comparing the lengths first makes this an exact match, so a longer value that only begins
    // with word is refused.
    return cmdline_option_value("acpi", value, sizeof(value)) == length &&
           strncmp(value, word, static_cast<uint64_t>(length)) == 0;
}

// acpi_rsdp= when it holds a usable address, else the address in the page.
uint64_t rsdp_address()
{
    // Room for 18 characters, "0x" and 16 hex digits, plus the terminator. A value that does not
    // parse or is zero falls through to the page's address.
    char value[19] = {};
    const int32_t len = cmdline_option_value("acpi_rsdp", value, sizeof(value));
    if (len > static_cast<int32_t>(acpi_rsdp_value_max)) {
        boot_warn("acpi_rsdp= value too long; ignoring");
    } else if (len >= 0) {
        unsigned long address = 0;
        if (parse_ul_strict(value, 16, &address) == 0 && address)
            return address;
    }
    return active_boot_params->acpi_rsdp_addr;
}

// The XSDT (8-byte entries) or RSDT (4-byte entries) address, 0 when there is none.
uint64_t root_table(uint64_t rsdp, uint32_t& entry_size)
{
    const uint8_t revision = phys_read<uint8_t>(rsdp + 15);
    // Read whatever the revision is, but used only above revision 1: the older, 20-byte RSDP ends
    // before this field.
    const uint64_t xsdt = phys_read<uint64_t>(rsdp + 24);
    if (!acpi_option_is("rsdt", 4) && revision > 1 && xsdt) {
        entry_size = 8;
        return xsdt;
    }
    entry_size = 4;
    return phys_read<uint32_t>(rsdp + 16);
}

uint64_t find_srat(uint64_t root, uint32_t entry_size)
{
    const uint32_t length = phys_read<uint32_t>(root + 4);
    // Besides refusing a table without entries, this keeps the unsigned subtraction below from
    // wrapping. With 8-byte entries a length of 76 gives (76 - 36) / 8 = 5 entries.
    if (length < sdt_header_size + entry_size)
        return 0;
    const uint64_t entries = (length - sdt_header_size) / entry_size;
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t at = root + sdt_header_size + i * entry_size;
        const uint64_t table = entry_size == 8 ? phys_read<uint64_t>(at) : phys_read<uint32_t>(at);
        if (table && memcmp(phys_to_virt(table), "SRAT", 4) == 0)
            return table;
    }
    return 0;
}

int32_t collect_fixed_ranges(uint64_t srat)
{
    const uint64_t end = srat + phys_read<uint32_t>(srat + 4);
    int32_t count = 0;
    for (uint64_t p = srat + srat_subtables; p + 2 < end;) {
        const uint8_t type = phys_read<uint8_t>(p);
        const uint8_t length = phys_read<uint8_t>(p + 1);
        // A zero length would keep p in place for ever, so the ranges found so far are given up
        // too.
        if (length == 0)
            return 0;
        // A memory entry must hold its flags; a shorter one is malformed and not trusted.
        if (type == srat_memory_affinity && p + 32 <= end && length >= 32) {
            const uint64_t size = phys_read<uint64_t>(p + 16);
            if (!(phys_read<uint32_t>(p + 28) & srat_hot_pluggable) && size)
                immovable_regions[count++] = {phys_read<uint64_t>(p + 8), size};
            // Tested right after the store, so count never indexes past the array; filling the
            // last slot drops the whole list.
            if (count == immovable_region_max)
                return 0;
        }
        p += length;
    }
    return count;
}

} // namespace

int32_t acpi_srat_fixed_ranges()
{
    if (acpi_option_is("off", 3))
        return 0;
    const uint64_t rsdp = rsdp_address();
    if (!rsdp)
        return 0;
    uint32_t entry_size;
    const uint64_t root = root_table(rsdp, entry_size);
    if (!root)
        return 0;
    const uint64_t srat = find_srat(root, entry_size);
    return srat ? collect_fixed_ranges(srat) : 0;
}
