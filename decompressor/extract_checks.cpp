// The extraction driver's decisions that depend only on the page and the placement.
#include "decompressor/extract.h"
#include "decompressor/fatal.h"
#include "decompressor/loader_ranges.h"
#include "include/boot_params.h"
#include "include/e820.h"
#include "lib/cmdline.h"

namespace {
constexpr uint64_t ALIGN_2M = 0x200000;
constexpr uint64_t KERNEL_MAPPING_SIZE = 0x40000000;
constexpr uint64_t DECOMPRESSOR_ADDRESS_LIMIT = 1ull << 46;

// Both intervals are half-open, so a range that ends exactly at start does not overlap. The size
// test comes first so that an empty range, such as a missing initrd, never counts, even when its
// address lies inside the run area.
bool overlaps(const phys_range& range, uint64_t start, uint64_t end)
{
    return range.size && range.start < end && start < range_end(range.start, range.size);
}

// The end of the RAM that runs without a gap from start, through adjacent or overlapping e820 RAM
// entries (start itself when no entry holds it).
uint64_t ram_end_from(const boot_params& page, uint64_t start, uint64_t end)
{
    uint64_t reached = start;
    bool grew = true;
    // The table need not be sorted, so the scan repeats until a pass adds nothing. With start
    // 0x200000, end 0x900000 and entries 0x500000-0x900000, then 0x100000-0x500000, the first pass
    // reaches 0x500000 and the second 0x900000. Each step strictly raises reached, so the loop
    // ends.
    while (grew && reached < end) {
        grew = false;
        for (uint32_t i = 0; i < page.e820_entries; ++i) {
            const boot_e820_entry& entry = page.e820_table[i];
            const uint64_t entry_end = range_end(entry.addr, entry.size);
            if (entry.type == E820_TYPE_RAM && entry.addr <= reached && reached < entry_end) {
                reached = entry_end;
                grew = true;
            }
        }
    }
    return reached;
}

} // namespace

void vote_memory_encryption(boot_params& page)
{
    int on = cmdline_option_flag("mem_encrypt=on");
    int off = cmdline_option_flag("mem_encrypt=off");
    // The bit is set here but never cleared: one that the page already carries survives
    // mem_encrypt=off, and a tie leaves the flags as they are.
    if (on > off)
        page.hdr.xloadflags |= XLF_MEM_ENCRYPTION;
}

void check_destination(uint64_t output, uint64_t virt_addr, uint64_t needed, uint64_t decompressor_address)
{
    // The mask keeps the offset within a 2 MiB page: 0x1200000 gives 0 and passes, 0x1300000
    // leaves 0x100000 and stops the boot.
    if (output & (ALIGN_2M - 1))
        boot_fatal("Destination physical address inappropriately aligned");
    if (virt_addr & (ALIGN_2M - 1))
        boot_fatal("Destination virtual address inappropriately aligned");
    if (decompressor_address >= DECOMPRESSOR_ADDRESS_LIMIT)
        boot_fatal("Destination address too large");
    // An end exactly at the limit is accepted: virt_addr 0x3f000000 with needed 0x1000000 gives
    // 0x40000000 and passes.
    if (virt_addr + needed > KERNEL_MAPPING_SIZE)
        boot_fatal("Destination virtual address is beyond the kernel mapping area");
}

run_area_conflict run_area_first_conflict(const boot_params& page, uint64_t start, uint64_t size,
                                          setup_data_reach reach, bool warn)
{
    const uint64_t end = range_end(start, size);
    const phys_range loader_ranges[] = {initrd_range(page), cmdline_whole_range(reach), boot_params_range(page)};
    // Paired with loader_ranges by index, so both arrays and the loop bound must change together.
    const char* const names[] = {"initrd", "command line", "boot-parameter page"};
    for (unsigned i = 0; i < 3; ++i)
        if (overlaps(loader_ranges[i], start, end))
            return {run_area_fault::overlap, names[i], loader_ranges[i], 0};
    // The nodes before a break in the chain count.
    run_area_conflict found{};
    // The callback keeps the first overlap but does not end the walk, so with warn set a break
    // behind the conflicting node is still reported.
    for_each_setup_data_range(
        page.hdr.setup_data, warn,
        [&](const phys_range& range, const char* what) {
            if (found.fault == run_area_fault::none && overlaps(range, start, end))
                found = {run_area_fault::overlap, what, range, 0};
        },
        reach);
    if (found.fault != run_area_fault::none)
        return found;
    // Without a table (or with one the page cannot hold) nothing is known about the RAM.
    if (page.e820_entries == 0 || page.e820_entries > E820_MAX_ENTRIES_ZEROPAGE)
        return found;
    // For a run area 0x1000000-0x4000000 with RAM up to 0x3000000, ram_end is 0x3000000 and the
    // conflict carries the run area itself as its range.
    const uint64_t ram_end = ram_end_from(page, start, end);
    if (ram_end < end)
        return {run_area_fault::not_ram, "RAM", {start, size}, ram_end};
    return found;
}

void run_area_stop(const run_area_conflict& conflict, uint64_t start, uint64_t size)
{
    const uint64_t end = range_end(start, size);
    // boot_fatal_format does not return, so the overlap message below is reached only for the
    // other faults. The MiB figure is rounded down: 0x28ff000 bytes print as 40.
    if (conflict.fault == run_area_fault::not_ram)
        boot_fatal_format("Not enough memory for the kernel: it needs 0x%llx bytes (%llu MiB) of RAM at 0x%llx, "
                          "RAM there ends at 0x%llx",
                          static_cast<unsigned long long>(size), static_cast<unsigned long long>(size >> 20),
                          static_cast<unsigned long long>(start), static_cast<unsigned long long>(conflict.ram_end));
    boot_fatal_format("The %s at 0x%llx-0x%llx lies where the kernel must be unpacked (0x%llx-0x%llx)", conflict.what,
                      static_cast<unsigned long long>(conflict.range.start),
                      static_cast<unsigned long long>(range_end(conflict.range.start, conflict.range.size)),
                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

void check_run_area(const boot_params& page, uint64_t start, uint64_t size)
{
    // With mappable reach the command-line scan also skips its test of the live tables, so this
    // call relies on the page-fault handler to map what is read.
    const run_area_conflict conflict = run_area_first_conflict(page, start, size, setup_data_reach::mappable, true);
    if (conflict.fault != run_area_fault::none)
        run_area_stop(conflict, start, size);
}
