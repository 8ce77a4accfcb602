#include "decompressor/setup_data_walk.h"

#include "decompressor/fatal.h"
#include "decompressor/phys_read.h"
#include "decompressor/phys_reach.h"
#include "include/setup_data.h"

namespace {

constexpr uint64_t header_size = SETUP_DATA_HEADER_SIZE;

// Whether [addr, addr + size) may be read: below the limit and, for mapped_now, mapped.
bool readable(const setup_data_walk& walk, uint64_t addr, uint64_t size)
{
    if (addr > walk.limit || size > walk.limit - addr)
        return false;
    return walk.reach != setup_data_reach::mapped_now || live_tables_map(addr, addr + size);
}

template <typename T> T read(const setup_data_walk& walk, uint64_t addr)
{
    if (!walk.map)
        return phys_read<T>(addr);
    T value;
    __builtin_memcpy(&value, walk.map(addr), sizeof(T));
    return value;
}

void stop(setup_data_walk& walk, const char* why)
{
    // Zero is also the end-of-chain value, so later calls return false without warning again.
    walk.next = 0;
    walk.broken = true;
    if (walk.warn)
        boot_warn(why);
}

} // namespace

void setup_data_walk_begin(setup_data_walk& walk, uint64_t head, bool warn, setup_data_map map, setup_data_reach reach)
{
    walk.warn = warn;
    walk.broken = false;
    walk.map = map;
    walk.reach = reach;
    // A caller's map (the UEFI stub's pointers) decides itself what it reaches.
    const uint64_t reach_limit = map ? setup_data_phys_limit : phys_reach_limit();
    walk.limit = reach_limit < setup_data_phys_limit ? reach_limit : setup_data_phys_limit;
    walk.next = head;
    walk.marker = 0;
    walk.visited = 0;
    walk.horizon = 1;
    walk.since_mark = 0;
}

bool setup_data_walk_next(setup_data_walk& walk, setup_data_view& node)
{
    const uint64_t addr = walk.next;
    if (addr == 0)
        return false;
    // Brent's test: the marker jumps ahead at power-of-two distances, so a loop of any length
    // meets it again within twice the chain's length, with no memory of the nodes seen.
    if (addr == walk.marker) {
        stop(walk, "setup_data chain loops back on itself; ignoring the rest of it");
        return false;
    }
    if (walk.visited >= setup_data_max_nodes) {
        stop(walk, "setup_data chain too long; ignoring the rest of it");
        return false;
    }
    if (!readable(walk, addr, header_size)) {
        stop(walk, "setup_data node outside physical memory; ignoring the rest of the chain");
        return false;
    }
    const uint32_t len = read<uint32_t>(walk, addr + 12);
    if (len > setup_data_max_len) {
        stop(walk, "setup_data node with an absurd length; ignoring the rest of the chain");
        return false;
    }
    if (!readable(walk, addr, header_size + len)) {
        stop(walk, "setup_data node outside physical memory; ignoring the rest of the chain");
        return false;
    }
    node.addr = addr;
    node.type = read<uint32_t>(walk, addr + 8);
    node.len = len;
    node.data = addr + header_size;
    walk.next = read<uint64_t>(walk, addr);
    ++walk.visited;
    if (++walk.since_mark == walk.horizon) {
        walk.marker = addr;
        walk.since_mark = 0;
        walk.horizon *= 2;
    }
    return true;
}

bool setup_data_indirect(const setup_data_view& node, setup_indirect_view& out)
{
    if (node.type != SETUP_INDIRECT || node.len < sizeof(setup_indirect))
        return false;
    out.type = phys_read<uint32_t>(node.data);
    out.len = phys_read<uint64_t>(node.data + 8);
    out.addr = phys_read<uint64_t>(node.data + 16);
    return true;
}
