/*
 * Gives the start and size of what the loader left in memory, for the slot search and the run-area
 * check to keep clear of. The command line is measured in two ways: cmdline_range stops at a fixed
 * cap, while cmdline_whole_range follows the text page by page.
 */
#include "decompressor/loader_ranges.h"

#include "decompressor/phys_reach.h"
#include "include/boot_params.h"
#include "include/phys.h"
#include "lib/cmdline.h"
#include "lib/string.h"

namespace {
constexpr uint64_t PAGE_BYTES = 0x1000;
}

phys_range initrd_range(const boot_params& page)
{
    return {boot_params_ramdisk_image(page), boot_params_ramdisk_size(page)};
}

phys_range cmdline_range()
{
    const uint64_t cmdline = cmdline_address();
    if (!cmdline)
        return {0, 0};
    const char* line = static_cast<const char*>(phys_to_virt(cmdline));
    // The extra byte covers the terminator.
    return {cmdline, strnlen(line, cmdline_range_max) + 1};
}

phys_range boot_params_range(const boot_params& page) { return {virt_to_phys(&page), sizeof(boot_params)}; }

phys_range cmdline_whole_range(setup_data_reach reach)
{
    const uint64_t cmdline = cmdline_address();
    if (!cmdline)
        return {0, 0};
    const uint64_t limit = phys_reach_limit();
    uint64_t at = cmdline;
    // Page by page: each page is read only once it is known to be readable.
    while (at - cmdline < cmdline_scan_max && at < limit) {
        // For at 0x1f234 this gives 0x20000; later rounds start on a page boundary.
        const uint64_t page_end = (at | (PAGE_BYTES - 1)) + 1;
        if (reach == setup_data_reach::mapped_now && !live_tables_map(at, page_end))
            break;
        const char* bytes = static_cast<const char*>(phys_to_virt(at));
        const uint64_t left = page_end - at;
        const uint64_t len = strnlen(bytes, left);
        // A length short of the page's remainder means the terminator was found.
        if (len < left)
            return {cmdline, at + len + 1 - cmdline};
        at = page_end;
    }
    // Without a terminator the range covers just the pages read.
    return {cmdline, at - cmdline};
}
