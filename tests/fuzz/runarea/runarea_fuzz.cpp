// Fuzz target of the run-area check: a boot-parameter page whose initrd, command line, setup_data
// nodes (indirect blocks among them) and e820 table lie around a run area, on the identity map
// (every node below the reach limit is read) or on loaded tables that map the first 4 GiB. The
// check's first conflict must equal the one a plain computation finds over the same memory: the
// ranges in the check's order, the chain followed until it ends, loops or leaves what can be read,
// and the RAM reached from the area's start through entries sorted by address.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "decompressor/entry_checks.h"
#include "decompressor/extract.h"
#include "include/boot_params.h"
#include "include/e820.h"
#include "include/setup_data.h"
#include "include/x86.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fuzz/common/fuzz_check.h"

// The host double of the image's C-bit query (assembly in the image): not an SEV guest.
extern "C" uint32_t sev_query_cbit() { return 0; }

namespace {

using u128 = unsigned __int128;

constexpr uint64_t PAGE_AT = 0x90000;
constexpr uint64_t TABLES_AT = 0x80000; // loaded tables for the first 4 GiB (six pages)
constexpr uint64_t ARENA_END = 1ull << 32;
constexpr int NODE_COUNT = 4;

template <typename T> void put(uint64_t at, T value) { fake_phys::write(at, &value, sizeof value); }
template <typename T> T get(uint64_t at)
{
    T value;
    std::memcpy(&value, phys_ptr<uint8_t>(at), sizeof value);
    return value;
}

uint64_t end_of(uint64_t start, uint64_t size) { return uint64_t(std::min<u128>(u128(start) + size, ~0ull)); }

bool meets(uint64_t start, uint64_t size, uint64_t area_start, uint64_t area_end)
{
    return size && start < area_end && area_start < end_of(start, size);
}

// An address near the anchor (so the ranges meet the area often), inside the arena.
uint64_t near(FuzzedDataProvider& in, uint64_t anchor)
{
    const int64_t delta = in.ConsumeIntegralInRange<int64_t>(-0x1000000, 0x1000000);
    return anchor + uint64_t(delta); // wraps
}

struct expected {
    run_area_fault fault = run_area_fault::none;
    std::string what;
    uint64_t start = 0, size = 0, ram_end = 0;
};

expected reference(const boot_params& page, uint64_t start, uint64_t size, uint64_t limit)
{
    const uint64_t area_end = end_of(start, size);
    const uint64_t initrd = page.hdr.ramdisk_image | uint64_t(page.ext_ramdisk_image) << 32;
    const uint64_t initrd_size = page.hdr.ramdisk_size | uint64_t(page.ext_ramdisk_size) << 32;
    if (meets(initrd, initrd_size, start, area_end))
        return {run_area_fault::overlap, "initrd", initrd, initrd_size, 0};
    const uint64_t line = page.hdr.cmd_line_ptr | uint64_t(page.ext_cmd_line_ptr) << 32;
    if (line && line < limit) {
        uint64_t n = 0;
        while (*phys_ptr<char>(line + n))
            ++n;
        if (meets(line, n + 1, start, area_end))
            return {run_area_fault::overlap, "command line", line, n + 1, 0};
    }
    if (meets(PAGE_AT, sizeof(boot_params), start, area_end))
        return {run_area_fault::overlap, "boot-parameter page", PAGE_AT, sizeof(boot_params), 0};
    std::set<uint64_t> seen;
    for (uint64_t node = page.hdr.setup_data; node && !seen.count(node); node = get<uint64_t>(node)) {
        seen.insert(node);
        if (u128(node) + 16 > limit)
            break;
        const uint32_t len = get<uint32_t>(node + 12);
        if (len > setup_data_max_len || u128(node) + 16 + len > limit)
            break;
        if (meets(node, 16 + uint64_t(len), start, area_end))
            return {run_area_fault::overlap, "setup_data node", node, 16 + uint64_t(len), 0};
        if (get<uint32_t>(node + 8) == SETUP_INDIRECT && len >= 24 && get<uint32_t>(node + 16) != SETUP_INDIRECT) {
            const uint64_t block_size = get<uint64_t>(node + 24), block = get<uint64_t>(node + 32);
            if (meets(block, block_size, start, area_end))
                return {run_area_fault::overlap, "setup_data block", block, block_size, 0};
        }
    }
    if (page.e820_entries == 0 || page.e820_entries > E820_MAX_ENTRIES_ZEROPAGE)
        return {};
    std::vector<std::pair<uint64_t, uint64_t>> ram;
    for (unsigned i = 0; i < page.e820_entries; i++) {
        const uint64_t addr = page.e820_table[i].addr, len = page.e820_table[i].size; // packed fields
        if (page.e820_table[i].type == E820_TYPE_RAM && len)
            ram.push_back({addr, end_of(addr, len)});
    }
    std::sort(ram.begin(), ram.end());
    uint64_t reached = start;
    for (const auto& [from, to] : ram)
        if (from <= reached)
            reached = std::max(reached, to);
    if (reached < area_end)
        return {run_area_fault::not_ram, "RAM", start, size, reached};
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fake_phys::reset();
    fake_cpu::reset();
    const unsigned phys_bits = in.ConsumeIntegralInRange<unsigned>(33, 52);
    fake_cpu::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    fake_cpu::set_cpuid(0x80000008, 0, {0x3000 | phys_bits, 0, 0, 0});
    const bool five_levels = in.ConsumeBool();
    if (five_levels)
        fake_cpu::cpu().cr4 |= X86_CR4_LA57;
    const uint64_t reach = std::min<uint64_t>(1ull << phys_bits, 1ull << (five_levels ? 56 : 47));
    // On loaded tables only the first 4 GiB can be read (they map no more); through the identity map
    // everything below the reach, of which the arena holds the first 4 GiB: links go there or past it.
    const bool loaded_tables = !five_levels && in.ConsumeBool();
    const setup_data_reach mode = loaded_tables ? setup_data_reach::mapped_now : setup_data_reach::mappable;
    uint64_t limit = reach;
    if (loaded_tables) {
        entry_page_tables_write(TABLES_AT, 0);
        fake_cpu::cpu().cr3 = TABLES_AT;
        limit = std::min<uint64_t>(limit, ARENA_END);
    }
    // Addresses no walk may read: at or past the limit, or (on loaded tables) past what they map.
    const uint64_t far[] = {reach - 8, reach, std::max<uint64_t>(1ull << 50, reach), ~0ull - 8,
                            loaded_tables ? 5ull << 30 : reach + 0x1000};

    boot_params& page = *phys_ptr<boot_params>(PAGE_AT);
    active_boot_params = &page;
    const uint64_t anchor = in.ConsumeIntegralInRange<uint64_t>(2, 200) << 24;
    uint64_t line = 0;
    // The initrd (with its high halves now and then).
    const uint64_t initrd = in.ConsumeIntegralInRange(0, 7) ? near(in, anchor) : in.ConsumeIntegral<uint64_t>();
    const uint64_t initrd_size = in.ConsumeIntegralInRange(0, 7) ? in.ConsumeIntegralInRange<uint64_t>(0, 0x2000000)
                                                                 : in.ConsumeIntegral<uint64_t>();
    page.hdr.ramdisk_image = uint32_t(initrd);
    page.ext_ramdisk_image = uint32_t(initrd >> 32);
    page.hdr.ramdisk_size = uint32_t(initrd_size);
    page.ext_ramdisk_size = uint32_t(initrd_size >> 32);

    // The command line first: a node written over it changes what both computations read of it,
    // while a line written over a node would link it anywhere.
    if (in.ConsumeIntegralInRange(0, 7)) {
        line = in.ConsumeIntegralInRange(0, 7) ? near(in, anchor) : far[in.ConsumeIntegralInRange(1, 4)];
        // Longer than the inputs are: a short piece repeated (a zero byte in it ends the line).
        const std::string piece = in.ConsumeRandomLengthString(16);
        std::string text(in.ConsumeIntegralInRange<size_t>(0, 0x3000), 'x');
        for (size_t i = 0; !piece.empty() && i < text.size(); i++)
            text[i] = piece[i % piece.size()];
        if (line < ARENA_END)
            fake_phys::write(line, text.c_str(), text.size() + 1);
        page.hdr.cmd_line_ptr = uint32_t(line);
        page.ext_cmd_line_ptr = uint32_t(line >> 32);
    }

    // setup_data nodes near the anchor, each in a 4 MiB slot of its own (so none overwrites another's
    // link); their links are each other, 0 or addresses out of reach.
    uint64_t nodes[NODE_COUNT];
    for (int i = 0; i < NODE_COUNT; i++)
        nodes[i] =
            anchor - 0x800000 + uint64_t(i) * 0x400000 + (in.ConsumeIntegralInRange<uint64_t>(0, 0x3fffc0) & ~7ull);
    const auto link = [&]() -> uint64_t {
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return 0;
        case 1:
            return far[in.ConsumeIntegralInRange<size_t>(0, std::size(far) - 1)];
        default:
            return nodes[in.ConsumeIntegralInRange(0, NODE_COUNT - 1)];
        }
    };
    for (uint64_t node : nodes) {
        put<uint64_t>(node, link());
        const bool indirect = in.ConsumeBool();
        put<uint32_t>(node + 8, indirect ? SETUP_INDIRECT : in.ConsumeIntegral<uint32_t>());
        const uint32_t len = in.ConsumeIntegralInRange(0, 7) ? in.ConsumeIntegralInRange<uint32_t>(0, 0x100000)
                                                             : in.ConsumeIntegral<uint32_t>();
        put<uint32_t>(node + 12, len);
        if (indirect) {
            put<uint32_t>(node + 16, in.ConsumeIntegralInRange(0, 7) ? SETUP_E820_EXT : SETUP_INDIRECT);
            put<uint64_t>(node + 24, in.ConsumeIntegralInRange<uint64_t>(0, 0x1000000));
            put<uint64_t>(node + 32, near(in, anchor));
        }
    }
    page.hdr.setup_data = in.ConsumeIntegralInRange(0, 7) ? link() : 0;

    // The area: near the anchor, at a few bytes from one of the ranges' ends, around the page, or
    // anywhere.
    const uint64_t at_one[] = {
        anchor,   initrd, initrd + initrd_size, line, line + 0x800, line + 0x2000, nodes[0], nodes[1], nodes[2],
        nodes[3], PAGE_AT};
    uint64_t start = at_one[in.ConsumeIntegralInRange<size_t>(0, std::size(at_one) - 1)];
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
        start = in.ConsumeIntegral<uint64_t>();
        break;
    case 1:
        start = near(in, start);
        break;
    default:
        start += uint64_t(in.ConsumeIntegralInRange<int64_t>(-0x4000, 0x4000));
    }
    const uint64_t area_size = in.ConsumeIntegralInRange<uint64_t>(0, 0x4000000);

    // The e820 table: entries around the area, sometimes more than the page holds.
    const unsigned entries =
        in.ConsumeIntegralInRange(0, 15) ? in.ConsumeIntegralInRange(0, 6) : in.ConsumeIntegral<uint8_t>();
    page.e820_entries = uint8_t(entries);
    for (unsigned i = 0; i < std::min(entries, unsigned(E820_MAX_ENTRIES_ZEROPAGE)); i++) {
        const uint64_t at = in.ConsumeBool() ? near(in, start) : in.ConsumeIntegral<uint64_t>();
        const uint64_t len =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 0x4000000) : in.ConsumeIntegral<uint64_t>();
        page.e820_table[i] = {
            at, len, in.ConsumeIntegralInRange(0, 3) ? E820_TYPE_RAM : in.ConsumeIntegralInRange<uint32_t>(2, 5)};
    }

    const run_area_conflict got = run_area_first_conflict(page, start, area_size, mode, false);
    const expected want = reference(page, start, area_size, limit);
    FUZZ_CHECK(got.fault == want.fault);
    if (got.fault == run_area_fault::none)
        return 0;
    FUZZ_CHECK(want.what == got.what);
    if (got.fault == run_area_fault::not_ram) {
        FUZZ_CHECK(got.ram_end == want.ram_end);
        return 0;
    }
    FUZZ_CHECK(got.range.start == want.start && got.range.size == want.size);
    return 0;
}
