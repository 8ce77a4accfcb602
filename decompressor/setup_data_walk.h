// One bounded walker for the loader's setup_data chain. The chain is outside input: a loop or an
// absurd node would otherwise make every walker spin forever or read far past the node.
#pragma once
#include <stdint.h>

struct setup_data_view {
    uint64_t addr; // physical address of the node header
    uint32_t type;
    uint32_t len;  // bytes of data after the 16-byte header
    uint64_t data; // physical address of the data (addr + 16)
};

struct setup_indirect_view {
    uint32_t type;
    uint64_t len;
    uint64_t addr;
};

// How a walker reaches a node's bytes: null for the physical accessor; the UEFI stub, whose
// addresses are the firmware's identity-mapped pointers, passes its own.
using setup_data_map = const uint8_t* (*)(uint64_t addr);

// Which nodes may be read: every node below the reach limit (the identity map, or the firmware's,
// maps it or faults it in), or, before the identity map exists, only nodes that the page tables
// loaded now map, header and data.
enum class setup_data_reach : uint8_t { mappable, mapped_now };

struct setup_data_walk {
    uint64_t next;    // node to visit next, 0 = end
    uint64_t marker;  // node remembered for the cycle test
    uint32_t visited; // nodes returned so far
    uint32_t horizon; // steps until the marker moves (doubles every time)
    uint32_t since_mark;
    bool warn;   // report a broken chain through boot_warn
    bool broken; // the walk stopped at a bad node, not at the chain's end
    setup_data_reach reach;
    uint64_t limit; // no byte of a node may lie at or above it
    setup_data_map map;
};

constexpr uint32_t setup_data_max_nodes = 4096;
constexpr uint32_t setup_data_max_len = 256u << 20;
constexpr uint64_t setup_data_phys_limit = 1ull << 52;

void setup_data_walk_begin(setup_data_walk& walk, uint64_t head, bool warn = true, setup_data_map map = nullptr,
                           setup_data_reach reach = setup_data_reach::mappable);

// Returns the next node, or false at the end of the chain. A cycle, more than
// setup_data_max_nodes nodes, a node that does not lie below the reach limit (phys_reach.h) and
// setup_data_phys_limit, or, for mapped_now, not wholly in the loaded page tables, or one that holds
// more than setup_data_max_len bytes ends the walk with one warning; the bad node is not returned.
[[nodiscard]] bool setup_data_walk_next(setup_data_walk& walk, setup_data_view& node);

// The record a SETUP_INDIRECT node carries; false when the node is not of that type or too short.
[[nodiscard]] bool setup_data_indirect(const setup_data_view& node, setup_indirect_view& out);
