/*
 * Draws a random 16 MiB aligned physical load address and, separately, a random virtual offset for
 * the kernel. pick_kernel_location first fills the shared placement state with the memory limit,
 * the avoided ranges, the command line's memory options and the immovable regions, because the
 * slot collection reads it. choose_physical then collects the slots and picks one. When that
 * fails, output keeps its value and the virtual offset is still drawn.
 */
#include "decompressor/kaslr.h"

#include "decompressor/acpi.h"
#include "decompressor/fatal.h"
#include "decompressor/kaslr_entropy.h"
#include "decompressor/loader_ranges.h"
#include "decompressor/paging_levels.h"
#include "include/boot_params.h"
#include "include/phys.h"
#include "lib/cmdline.h"
#include "lib/string.h"

namespace {

constexpr uint64_t limit_4level = 1ull << 46;
constexpr uint64_t limit_5level = 1ull << 52;
constexpr uint64_t virt_span = 0x3f000000; // 1 GiB less the first 16 MiB step

void fill_avoid_list(const boot_params& page, uint64_t input, uint64_t output)
{
    // Runs from the payload to output + init_size, so its size is that end less input.
    placement.avoid[0] = {input, output + page.hdr.init_size - input};
    placement.avoid[1] = initrd_range(page);
    placement.avoid[2] = cmdline_range();
    placement.avoid[3] = boot_params_range(page);
}

void no_physical_placement() { boot_warn("Physical KASLR disabled: no suitable memory region!"); }

// The physical slot, or false when none fits (output then stays where it was).
bool choose_physical(uint64_t& output, uint64_t output_size)
{
    // The floor is output, capped at 512 MiB and rounded up to a slot: 0x1200000 gives 0x2000000,
    // 0x50000000 gives 0x20000000.
    const uint64_t low = output < lowest_slot_bound ? output : lowest_slot_bound;
    const uint64_t minimum = (low + slot_alignment - 1) & ~(slot_alignment - 1);
    if (placement.mem_limit < minimum + output_size || placement.memmap_overflow)
        return false;
    kaslr_collect_slots(minimum, output_size);
    // Must precede the draw: kaslr_slot_address divides by slot_total.
    if (placement.slot_total == 0)
        return false;
    const uint64_t address = kaslr_slot_address(kaslr_entropy());
    if (address < minimum || address + output_size > placement.mem_limit) {
        boot_warn("Invalid physical address chosen!\n");
        return false;
    }
    output = address;
    return true;
}

} // namespace

void pick_kernel_location(uint64_t input, uint64_t& output, uint64_t output_size, uint64_t& virt_addr)
{
    if (cmdline_option_flag("nokaslr") > 0) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_params& page = *active_boot_params;
    page.hdr.loadflags |= KASLR_FLAG;
    placement.mem_limit = five_level_paging_active ? limit_5level : limit_4level;
    fill_avoid_list(page, input, output);
    const uint64_t cmdline = cmdline_address();
    if (cmdline)
        kaslr_parse_memory_options(cmdline);
    placement.immovable_region_count = acpi_srat_fixed_ranges();
    if (!choose_physical(output, output_size))
        no_physical_placement();
    // For output_size 0x3000000 there are (0x3c000000 >> 24) + 1 = 61 steps, so offsets run from
    // 0x1000000 to 0x3d000000 and the highest ends exactly at 1 GiB.
    const uint64_t steps = ((virt_span - output_size) >> 24) + 1;
    virt_addr = (kaslr_entropy() % steps + 1) * slot_alignment;
}
