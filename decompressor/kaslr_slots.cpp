// Candidate load addresses: usable RAM from the firmware memory map or the e820 table, restricted
// to immovable memory, clipped to the memory limit, with every avoided range cut out.
#include "decompressor/acpi.h"
#include "decompressor/fatal.h"
#include "decompressor/kaslr.h"
#include "decompressor/loader_ranges.h"
#include "decompressor/phys_read.h"
#include "decompressor/setup_data_walk.h"
#include "include/boot_params.h"

placement_state placement;

namespace {

constexpr uint32_t efi_conventional_memory = 7;
constexpr uint32_t efi_type_accept_bit = 8; // 15, unaccepted memory, is 7 with this bit set
constexpr uint64_t efi_memory_more_reliable = 0x10000;
constexpr uint32_t efi_desc_min_size = 40; // type, start, virtual start, pages, attribute
constexpr uint64_t efi_page = 4096;

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

uint64_t align_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

// Needs size >= image_size, or the subtraction below wraps; the callers test this. A full table
// drops the span without adding to slot_total, which thus stays the sum of the recorded counts.
void record_slots(uint64_t base, uint64_t size, uint64_t image_size)
{
    if (placement.slot_span_count == slot_span_max)
        return;
    // A size of 0x5000000 for an image of 0x3000000 gives 1 + 2 = 3 slots, at base, base + 16 MiB
    // and base + 32 MiB.
    const uint64_t count = 1 + (size - image_size) / slot_alignment;
    placement.spans[placement.slot_span_count++] = {base, count};
    placement.slot_total += count;
}

struct overlap_search {
    uint64_t s;
    uint64_t end;
    phys_range lowest;
    bool found;
};

void consider(overlap_search& search, uint64_t start, uint64_t size)
{
    // The strict comparison of starts keeps the earlier range on a tie. An unused avoid entry of
    // {0, 0} never matches, since s cannot be below 0.
    if (start < search.end && search.s < range_end(start, size) && (!search.found || start < search.lowest.start)) {
        search.lowest = {start, size};
        search.found = true;
    }
}

// The avoided range that overlaps [s, end) and starts lowest (the first one found on a tie).
bool lowest_overlap(uint64_t s, uint64_t end, phys_range& out)
{
    overlap_search search{s, end, {end, 0}, false};
    for (const phys_range& range : placement.avoid)
        consider(search, range.start, range.size);
    // The extraction driver's check of the run area has reported a broken chain; these walks stay quiet.
    for_each_setup_data_range(active_boot_params->hdr.setup_data, false,
                              [&](const phys_range& range, const char*) { consider(search, range.start, range.size); });
    out = search.lowest;
    return search.found;
}

bool spans_full() { return placement.slot_span_count == slot_span_max; }

// A single more-reliable descriptor is enough to make the collection skip every descriptor without
// that attribute. Offset 32 is the attribute field.
bool efi_map_is_mirrored(uint64_t map, uint32_t count, uint32_t stride)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (phys_read<uint64_t>(map + uint64_t(i) * stride + 32) & efi_memory_more_reliable)
            return true;
    }
    return false;
}

void collect_from_efi_map(const efi_info& efi, uint64_t minimum, uint64_t image_size)
{
    const uint32_t stride = efi.efi_memdesc_size;
    // This test also keeps a zero stride from reaching the division below. A stride above 40 is
    // fine, as descriptors are stepped by stride and only the first 40 bytes are read.
    if (stride < efi_desc_min_size) {
        boot_warn("EFI memory map has an invalid descriptor size; no KASLR slots from it");
        return;
    }
    const uint64_t map = efi_info_memmap(efi);
    const uint32_t count = efi.efi_memmap_size / stride;
    const bool mirrored = efi_map_is_mirrored(map, count, stride);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t desc = map + uint64_t(i) * stride;
        if ((phys_read<uint32_t>(desc) & ~efi_type_accept_bit) != efi_conventional_memory)
            continue;
        if (mirrored && !(phys_read<uint64_t>(desc + 32) & efi_memory_more_reliable))
            continue;
        const uint64_t pages = phys_read<uint64_t>(desc + 24);
        // The byte size saturates instead of wrapping: 2^52 pages would multiply to 0 and the
        // region would vanish.
        const uint64_t size = pages > ~0ull / efi_page ? ~0ull : pages * efi_page;
        // True means the span table is full, so further descriptors could add nothing.
        if (scan_region_immovable({phys_read<uint64_t>(desc + 8), size}, minimum, image_size))
            return;
    }
}

void collect_from_e820(const boot_params& page, uint64_t minimum, uint64_t image_size)
{
    if (page.e820_entries > E820_MAX_ENTRIES_ZEROPAGE) {
        boot_warn("e820 table claims more entries than the page holds; no KASLR slots from it");
        return;
    }
    for (uint32_t i = 0; i < page.e820_entries; ++i) {
        const boot_e820_entry& entry = page.e820_table[i];
        if (entry.type != E820_TYPE_RAM)
            continue;
        if (scan_region_immovable({entry.addr, entry.size}, minimum, image_size))
            return;
    }
}

} // namespace

// Sets whole 1 GiB pages aside while gb_pages_to_keep lasts and records slots only in the rest.
// With 2 to keep, region 0x30000000-0x130000000 has g1 0x40000000, g2 0x100000000 and 3 whole
// pages; g2 drops to 0xc0000000, and slots come from 0x30000000-0x40000000 and
// 0xc0000000-0x130000000.
void add_region_slots(const phys_range& region, uint64_t image_size)
{
    const uint64_t end = region.start + region.size;
    if (placement.gb_pages_to_keep == 0) {
        record_slots(region.start, region.size, image_size);
        return;
    }
    const uint64_t g1 = align_up(region.start, gb_page);
    uint64_t g2 = align_down(end, gb_page);
    if (g1 >= g2) {
        record_slots(region.start, region.size, image_size);
        return;
    }
    // The pieces before and after the kept pages are recorded only if the image fits, as
    // record_slots requires.
    if (g1 >= region.start + image_size)
        record_slots(region.start, g1 - region.start, image_size);
    const uint64_t pages = (g2 - g1) / gb_page;
    if (pages <= placement.gb_pages_to_keep) {
        placement.gb_pages_to_keep -= pages;
    } else {
        g2 = g1 + placement.gb_pages_to_keep * gb_page;
        placement.gb_pages_to_keep = 0;
    }
    if (end >= g2 + image_size)
        record_slots(g2, end - g2, image_size);
}

void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size)
{
    uint64_t s = start > minimum ? start : minimum;
    const uint64_t region_end = range_end(start, size);
    const uint64_t end = region_end < placement.mem_limit ? region_end : placement.mem_limit;
    while (!spans_full()) {
        // end is at most the memory limit (far below 2^64), so the rounding cannot wrap.
        if (s > end)
            return;
        s = align_up(s, slot_alignment);
        // The order matters: end - s would wrap if s had been rounded past end.
        if (s > end || end - s < image_size)
            return;
        phys_range overlap;
        if (!lowest_overlap(s, end, overlap)) {
            add_region_slots({s, end - s}, image_size);
            return;
        }
        // With s 0x1000000, image size 0x2000000 and an avoided range 0x5000000-0x5800000, the gap
        // of 0x4000000 yields 3 slots; the scan resumes at 0x5800000, which rounds up to
        // 0x6000000. A range that starts at or below s leaves no gap.
        if (overlap.start >= s + image_size)
            add_region_slots({s, overlap.start - s}, image_size);
        // An overlapping range ends above s, so every round moves forward.
        s = range_end(overlap.start, overlap.size);
    }
}

// Scans the region whole when no immovable regions are known, otherwise only its intersection with
// each of them. The result tells the caller to stop because the span table is full, not whether
// slots were found.
bool scan_region_immovable(const phys_range& region, uint64_t minimum, uint64_t image_size)
{
    if (placement.immovable_region_count == 0) {
        scan_region_for_slots(region.start, region.size, minimum, image_size);
        return spans_full();
    }
    const uint64_t region_end = range_end(region.start, region.size);
    for (int32_t i = 0; i < placement.immovable_region_count; ++i) {
        const phys_range& fixed = immovable_regions[i];
        const uint64_t fixed_end = range_end(fixed.start, fixed.size);
        if (!(fixed.start < region_end && region.start < fixed_end))
            continue;
        const uint64_t lo = region.start > fixed.start ? region.start : fixed.start;
        const uint64_t hi = region_end < fixed_end ? region_end : fixed_end;
        scan_region_for_slots(lo, hi - lo, minimum, image_size);
        if (spans_full())
            return true;
    }
    return false;
}

void kaslr_collect_slots(uint64_t minimum, uint64_t image_size)
{
    const boot_params& page = *active_boot_params;
    const uint32_t sig = page.efi_info.efi_loader_signature;
    // The signature alone selects the source: an EFI map that is rejected or yields no slots does
    // not fall back to the e820 table.
    if (sig == EFI64_LOADER_SIGNATURE || sig == EFI32_LOADER_SIGNATURE)
        collect_from_efi_map(page.efi_info, minimum, image_size);
    else
        collect_from_e820(page, minimum, image_size);
}

// Needs a non-zero slot_total, so it runs after kaslr_collect_slots. With span counts 3 and 5,
// random 12 gives slot 4; taking off the first 3 leaves slot 1 of the second span, its base + 16
// MiB.
uint64_t kaslr_slot_address(uint64_t random)
{
    uint64_t slot = random % placement.slot_total;
    for (int32_t i = 0; i < placement.slot_span_count; ++i) {
        if (slot < placement.spans[i].count)
            return placement.spans[i].base + slot * slot_alignment;
        slot -= placement.spans[i].count;
    }
    // Not reached while slot_total equals the sum of the span counts.
    return 0;
}
