// What the boot loader placed in memory and the kernel must not overwrite: the initrd, the command
// line, the boot-parameter page and the setup_data chain. The placement avoids them; at the
// fallback place the extraction driver refuses to unpack over them.
#pragma once
#include <stdint.h>

#include "decompressor/phys_range.h"
#include "decompressor/setup_data_walk.h"
#include "include/setup_data.h"

struct boot_params;

[[nodiscard]] phys_range initrd_range(const boot_params& page);
// The command line with its terminator, read at most cmdline_range_max bytes; size 0 without one.
[[nodiscard]] phys_range cmdline_range();
[[nodiscard]] phys_range boot_params_range(const boot_params& page);
// The command line with its terminator, however long (up to cmdline_scan_max bytes), read only
// where reach allows; the range ends where the reading had to stop. Size 0 without one.
[[nodiscard]] phys_range cmdline_whole_range(setup_data_reach reach);

constexpr uint64_t cmdline_range_max = 2047;
constexpr uint64_t cmdline_scan_max = 0x100000;

// Calls visit(range, what) for every node of the chain at head (header and data) and for the block
// an indirect node points to; what is "setup_data node" or "setup_data block". warn: report a
// broken chain (once per boot is enough); reach: which nodes may be read (setup_data_walk.h).
template <typename Visit>
void for_each_setup_data_range(uint64_t head, bool warn, Visit visit,
                               setup_data_reach reach = setup_data_reach::mappable)
{
    setup_data_walk walk;
    setup_data_view node;
    setup_data_walk_begin(walk, head, warn, nullptr, reach);
    while (setup_data_walk_next(walk, node)) {
        visit(phys_range{node.addr, SETUP_DATA_HEADER_SIZE + node.len}, "setup_data node");
        setup_indirect_view indirect;
        if (setup_data_indirect(node, indirect) && indirect.type != SETUP_INDIRECT)
            visit(phys_range{indirect.addr, indirect.len}, "setup_data block");
    }
}
