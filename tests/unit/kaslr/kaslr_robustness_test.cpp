// Command lines and memory maps put together from random pieces: whatever the loader hands over,
// the placement parses without reading past its copy, keeps its tables in bounds and only ever
// chooses slots inside usable RAM.
#include <random>

#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

const char* const pieces[] = {
    "mem=", "memmap=", "hugepages=", "hugepagesz=", "1G", "64M", "$",      "#",   "!",    "@",
    "%",    ",",       "exactmap",   "0x",          "--", " ",   "\t",     "\"",  "=",    "nokaslr",
    "0",    "2G",      "4K",         "nopentium",   "x",  "-1",  "memmap", "mem", "\xa0", "999999999999999999999"};

// Joins 0 to 39 pieces, so the empty line occurs as well, and the result stays well below the 2047
// bytes the parser keeps.
std::string random_line(std::mt19937_64& rng)
{
    std::string line;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i)
        line += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    return line;
}

TEST_F(kaslr_test, random_command_lines_parse_within_bounds)
{
    // The fixed seed gives the same lines on each run, so the line printed by a failure can be
    // reproduced.
    std::mt19937_64 rng(20261219);
    for (int round = 0; round < 3000; ++round) {
        // SetUp runs once per test, not per round, so the state and its limit are renewed here.
        placement = {};
        placement.mem_limit = 1ull << 46;
        const std::string line = random_line(rng);
        set_cmdline(line.c_str());
        kaslr_parse_memory_options(cmdline_phys);
        ASSERT_GE(placement.memmap_region_count, 0) << line;
        ASSERT_LE(placement.memmap_region_count, memmap_region_max) << line;
        // Options may lower the limit but never raise it above the starting value.
        ASSERT_LE(placement.mem_limit, 1ull << 46) << line;
        ASSERT_EQ(boot_heap_live, 0) << line;
        ASSERT_EQ(std::string(phys_ptr<char>(cmdline_phys)), line);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(placement.avoid[i].size, 0u) << "memory options wrote outside entries 4-7: " << line;
    }
}

TEST_F(kaslr_test, random_memory_maps_give_slots_only_inside_ram_and_clear_of_avoided_ranges)
{
    std::mt19937_64 rng(42);
    const uint64_t image = 46 * MiB;
    for (int round = 0; round < 400; ++round) {
        placement = {};
        // Half of the rounds keep the full limit, the others get 1 to 64 GiB, so that clipping
        // takes part often.
        placement.mem_limit = (rng() & 1) ? 1ull << 46 : (rng() % 64 + 1) * GiB;
        placement.gb_pages_to_keep = rng() % 4 == 0 ? rng() % 5 : 0;
        // Fills the entries of all purposes at random; the ranges may overlap each other, and a
        // size of 0 marks an unused entry.
        for (int i = 0; i < placement_avoid_entries; ++i)
            placement.avoid[i] = rng() % 2 ? phys_range{rng() % (64 * GiB), rng() % (2 * GiB)} : phys_range{};
        std::vector<boot_e820_entry> map;
        // Gives 0 to 128 entries, up to the full table of the page.
        const int entries = static_cast<int>(rng() % 129);
        for (int i = 0; i < entries; ++i) {
            // A third of the starts and sizes use all 64 bits, so ends past the top of the address
            // space are common.
            const uint64_t start = rng() % 3 == 0 ? rng() : rng() % (64 * GiB);
            const uint64_t size = rng() % 3 == 0 ? rng() : rng() % (8 * GiB);
            map.push_back({start, size, static_cast<uint32_t>(rng() % 3 ? E820_TYPE_RAM : E820_TYPE_RESERVED)});
        }
        e820(map);
        kaslr_collect_slots(16 * MiB, image);
        ASSERT_LE(placement.slot_span_count, slot_span_max);
        uint64_t total = 0;
        for (int s = 0; s < placement.slot_span_count; ++s) {
            const slot_span& span = placement.spans[s];
            total += span.count;
            const uint64_t first = span.base;
            // End of the image in the span's last slot: base 32 MiB with 3 slots gives 32 + 2 * 16
            // + 46 = 110 MiB.
            const uint64_t last_end = span.base + (span.count - 1) * 16 * MiB + image;
            ASSERT_EQ(first % (16 * MiB), 0u);
            ASSERT_GE(first, 16 * MiB);
            ASSERT_LE(last_end, placement.mem_limit);
            bool in_ram = false;
            for (const boot_e820_entry& e : map) {
                // Caps the end instead of letting it wrap: for address 0xfffffffffffff000 and size
                // 0x2000, ~addr is 0xfff, so the end becomes the highest value.
                const uint64_t end = e.size > ~e.addr ? ~0ull : e.addr + e.size;
                // One RAM entry must hold the whole span. Testing both ends is enough, because
                // slots 16 MiB apart with a 46 MiB image leave no gap between them.
                in_ram |= e.type == E820_TYPE_RAM && e.addr <= first && last_end <= end;
            }
            ASSERT_TRUE(in_ram) << "span 0x" << std::hex << first;
            for (const phys_range& a : placement.avoid) {
                const uint64_t a_end = a.size > ~a.start ? ~0ull : a.start + a.size;
                ASSERT_FALSE(a.size && a.start < last_end && first < a_end)
                    << "span 0x" << std::hex << first << " meets avoided 0x" << a.start;
            }
        }
        // The total is the range from which a slot number is drawn, so a difference would make
        // some slots unreachable or point past the last span.
        ASSERT_EQ(total, placement.slot_total);
    }
}

} // namespace
