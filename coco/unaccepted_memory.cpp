// Acceptance of memory the firmware handed over unaccepted: the bookkeeping in the bitmap table the
// kernel proper inherits, and the acceptance on TDX or SEV-SNP.
#include "coco/sev.h"
#include "coco/tdx.h"
#include "coco/unaccepted.h"

#include "decompressor/efi_config_tables.h"
#include "decompressor/fatal.h"
#include "efistub/unaccepted_table.h"
#include "include/boot_params.h"
#include "include/phys.h"

// Written on the UEFI road too, before anything moves: initialised data.
[[gnu::section(".data")]] uint8_t tdx_probe_done = 0;
[[gnu::section(".data")]] uint8_t tdx_guest_detected = 0;

namespace {

// UNACCEPTED_BITMAP_TABLE_GUID as two little-endian halves of its bytes in memory.
constexpr uint64_t TABLE_GUID_LO = 0x44f9105cd5d1de3cull;
constexpr uint64_t TABLE_GUID_HI = 0x31001298efbca99eull;
constexpr uint64_t MAX_RUN = 0x7fffffff;

// Bytes the bitmap describes from phys_base, held at the top of the address space.
uint64_t span_of(const efi_unaccepted_memory& t)
{
    uint64_t units_max = ~0ull / t.unit_size;
    if (t.size > units_max / 8)
        return ~0ull - t.phys_base;
    uint64_t span = t.size * 8 * t.unit_size;
    return span > ~0ull - t.phys_base ? ~0ull - t.phys_base : span;
}

void set_units(uint64_t* bitmap, uint64_t first, uint64_t count)
{
    while (count) {
        uint64_t run = count < MAX_RUN ? count : MAX_RUN;
        bitmap_set_run(bitmap, uint32_t(first), int32_t(run));
        first += run;
        count -= run;
    }
}

} // namespace

void accept_physical_range(uint64_t start, uint64_t end)
{
    if (!tdx_probe_done) {
        tdx_guest_detected = tdx_cpuid_signature_present();
        tdx_probe_done = 1;
    }
    if (tdx_guest_detected) {
        if (!tdx_accept_range(start, end))
            boot_fatal_format("TDX: Failed to accept memory\n");
        return;
    }
    if (snp_active_cached()) {
        snp_accept_range(start, end);
        return;
    }
    boot_fatal("Cannot accept memory: unknown platform\n");
}

bool unaccepted_table_locate()
{
    const boot_params& page = *active_boot_params;
    if (boot_efi_kind(page) == boot_efi_none)
        return false;
    uint64_t tables = 0;
    uint32_t count = 0;
    if (boot_efi_config_table_list(page, &tables, &count) != 0) {
        boot_warn("EFI config table not found.");
        return false;
    }
    uint64_t address = boot_efi_config_table_lookup(page, tables, count, TABLE_GUID_LO, TABLE_GUID_HI);
    if (!address)
        return false;
    auto* table = phys_ptr<efi_unaccepted_memory>(address);
    // A unit that is no power of two of at least a page, or a misaligned base, leaves nothing the
    // bitmap arithmetic could use (a zero unit would divide by zero): refused like a new version.
    if (!unaccepted_table_usable(table))
        boot_fatal("Unknown version of unaccepted memory table\n");
    unaccepted_table_ptr = table;
    return true;
}

void note_unaccepted_range(uint64_t start, uint64_t end)
{
    efi_unaccepted_memory* table = unaccepted_table_ptr;
    if (end <= start)
        return;
    // Without a table nothing could tell the kernel the range is unaccepted: accept it now.
    if (!table) {
        accept_physical_range(start, end);
        return;
    }
    uint64_t unit = table->unit_size, base = table->phys_base;
    if (end - start < 2 * unit) {
        accept_physical_range(start, end);
        return;
    }
    if (start % unit) {
        uint64_t boundary = start - start % unit + unit;
        accept_physical_range(start, boundary);
        start = boundary;
    }
    if (end % unit) {
        uint64_t boundary = end - end % unit;
        accept_physical_range(boundary, end);
        end = boundary;
    }
    if (start < base) {
        accept_physical_range(start, base < end ? base : end);
        start = base;
    }
    if (end <= base)
        return;
    uint64_t limit = base + span_of(*table);
    if (start >= limit) {
        accept_physical_range(start, end);
        return;
    }
    if (end > limit) {
        accept_physical_range(limit, end);
        end = limit;
    }
    set_units(table->bitmap, (start - base) / unit, (end - start) / unit);
}

void accept_pending_memory(uint64_t start, uint64_t size)
{
    efi_unaccepted_memory* table = unaccepted_table_ptr;
    if (!table)
        return;
    uint64_t unit = table->unit_size, base = table->phys_base;
    uint64_t end = start + size < start ? ~0ull : start + size;
    if (end < base)
        return;
    if (start < base)
        start = base;
    uint64_t reach = end - base < span_of(*table) ? end - base : span_of(*table);
    uint64_t from = (start - base) / unit;
    uint64_t limit = reach / unit + (reach % unit != 0);
    for (;;) {
        uint64_t i = bitmap_seek_set(table->bitmap, limit, from);
        if (i >= limit)
            return;
        uint64_t j = bitmap_seek_clear(table->bitmap, limit, i + 1);
        accept_physical_range(base + i * unit, base + j * unit);
        // A bit is cleared only once its memory is accepted.
        bitmap_clear_run(table->bitmap, uint32_t(i), int32_t(j - i));
        from = j + 1;
    }
}
