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

bool overlaps(const phys_range& range, uint64_t start, uint64_t end)
{
    return range.size && range.start < end && start < range_end(range.start, range.size);
}

[[noreturn]] void placed_there(const char* what, const phys_range& range, uint64_t start, uint64_t end)
{
    boot_fatal_format("The %s at 0x%llx-0x%llx lies where the kernel must be unpacked (0x%llx-0x%llx)", what,
                      static_cast<unsigned long long>(range.start),
                      static_cast<unsigned long long>(range_end(range.start, range.size)),
                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

// The end of the RAM that runs without a gap from start, through adjacent or overlapping e820 RAM
// entries (start itself when no entry holds it).
uint64_t ram_end_from(const boot_params& page, uint64_t start, uint64_t end)
{
    uint64_t reached = start;
    bool grew = true;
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
    if (on > off)
        page.hdr.xloadflags |= XLF_MEM_ENCRYPTION;
}

void check_destination(uint64_t output, uint64_t virt_addr, uint64_t needed, uint64_t decompressor_address)
{
    if (output & (ALIGN_2M - 1))
        boot_fatal("Destination physical address inappropriately aligned");
    if (virt_addr & (ALIGN_2M - 1))
        boot_fatal("Destination virtual address inappropriately aligned");
    if (decompressor_address >= DECOMPRESSOR_ADDRESS_LIMIT)
        boot_fatal("Destination address too large");
    if (virt_addr + needed > KERNEL_MAPPING_SIZE)
        boot_fatal("Destination virtual address is beyond the kernel mapping area");
}

void check_fallback_placement(const boot_params& page, uint64_t output, uint64_t needed)
{
    const uint64_t end = range_end(output, needed);
    const phys_range initrd = initrd_range(page), cmdline = cmdline_range(), params = boot_params_range(page);
    if (overlaps(initrd, output, end))
        placed_there("initrd", initrd, output, end);
    if (overlaps(cmdline, output, end))
        placed_there("command line", cmdline, output, end);
    if (overlaps(params, output, end))
        placed_there("boot-parameter page", params, output, end);
    // A broken chain has been reported by the placement (when it ran); the nodes before the break count.
    for_each_setup_data_range(page.hdr.setup_data, false, [&](const phys_range& range, const char* what) {
        if (overlaps(range, output, end))
            placed_there(what, range, output, end);
    });
    // Without a table (or with one the page cannot hold) nothing is known about the RAM.
    if (page.e820_entries == 0 || page.e820_entries > E820_MAX_ENTRIES_ZEROPAGE)
        return;
    const uint64_t ram_end = ram_end_from(page, output, end);
    if (ram_end < end)
        boot_fatal_format("Not enough memory for the kernel: it needs 0x%llx bytes (%llu MiB) of RAM at 0x%llx, "
                          "RAM there ends at 0x%llx",
                          static_cast<unsigned long long>(needed), static_cast<unsigned long long>(needed >> 20),
                          static_cast<unsigned long long>(output), static_cast<unsigned long long>(ram_end));
}
