#include "decompressor/acpi.h"

#include "coco/sev.h"
#include "decompressor/efi_config_tables.h"
#include "decompressor/fatal.h"
#include "decompressor/phys_read.h"
#include "include/boot_params.h"
#include "lib/string.h"

namespace {

// GUIDs as two halves in their in-memory byte order.
constexpr uint64_t acpi_20_guid_lo = 0x11d3e4f18868e871; // 8868e871-e4f1-11d3-bc22-0080c73c8881
constexpr uint64_t acpi_20_guid_hi = 0x81883cc7800022bc;
constexpr uint64_t acpi_10_guid_lo = 0x11d32d88eb9d2d30; // eb9d2d30-2d88-11d3-9a16-0090273fc14d
constexpr uint64_t acpi_10_guid_hi = 0x4dc13f279000169a;

constexpr uint64_t ebda_segment_at = 0x40e;
constexpr uint64_t ebda_window = 0x400;
constexpr uint64_t bios_area_start = 0xe0000;
constexpr uint64_t bios_area_end = 0x100000;
constexpr uint64_t rsdp_v1_size = 20;
constexpr uint64_t rsdp_v2_size = 36;

uint8_t byte_sum(const uint8_t* p, uint64_t n)
{
    uint8_t sum = 0;
    for (uint64_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    return sum;
}

bool is_rsdp(const uint8_t* p)
{
    if (memcmp(p, "RSD PTR ", 8) != 0 || byte_sum(p, rsdp_v1_size) != 0)
        return false;
    // Byte 15 is the revision. Up to 1 the structure ends after 20 bytes; from 2 on the checksum
    // over all 36 must be zero as well.
    return p[15] <= 1 || byte_sum(p, rsdp_v2_size) == 0;
}

// Candidates sit on 16-byte boundaries; the last ones are read a little past the window, which
// low memory always has.
uint64_t scan_for_rsdp(uint64_t start, uint64_t size)
{
    for (uint64_t p = start; p < start + size; p += 16) {
        if (is_rsdp(phys_bytes(p)))
            return p;
    }
    return 0;
}

uint64_t rsdp_from_efi(const boot_params& page)
{
    if (boot_efi_systab_address(page) == 0)
        boot_fatal("EFI support advertised, but unable to locate system table.");
    uint64_t tables = 0;
    uint32_t count = 0;
    if (boot_efi_config_table_list(page, &tables, &count) != 0 || tables == 0)
        boot_fatal("EFI config table not found.");
    // The ACPI 2.0 entry wins when firmware publishes both.
    const uint64_t rsdp = boot_efi_config_table_lookup(page, tables, count, acpi_20_guid_lo, acpi_20_guid_hi);
    if (rsdp)
        return rsdp;
    return boot_efi_config_table_lookup(page, tables, count, acpi_10_guid_lo, acpi_10_guid_hi);
}

} // namespace

uint64_t acpi_locate_rsdp()
{
    const boot_params& page = *active_boot_params;
    if (page.acpi_rsdp_addr)
        return page.acpi_rsdp_addr;
    if (boot_efi_kind(page) != boot_efi_none) {
        const uint64_t rsdp = rsdp_from_efi(page);
        if (rsdp)
            return rsdp;
    }
    // The legacy BIOS areas are not scanned in an SEV guest.
    if (sev_query_cbit())
        return 0;
    // The word is a real-mode segment, so 0x9fc0 becomes address 0x9fc00. Results up to 0x400,
    // including an unset zero, skip this scan.
    const uint64_t ebda = uint64_t(phys_read<uint16_t>(ebda_segment_at)) << 4;
    if (ebda > 0x400) {
        const uint64_t rsdp = scan_for_rsdp(ebda, ebda_window);
        if (rsdp)
            return rsdp;
    }
    return scan_for_rsdp(bios_area_start, bios_area_end - bios_area_start);
}
