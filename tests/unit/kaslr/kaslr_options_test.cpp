/*
 * Runs kaslr_parse_memory_options() over a table of command lines and checks what it leaves
 * behind: memory limit, reserved regions, overflow flag, count of 1 GiB pages, serial output and
 * heap balance. set_cmdline() puts the text into the physical arena, the parser gets its physical
 * address, and the results are read from the global placement, which the fixture resets for each
 * case. Two separate tests cover a heap too small for the parser's copy and a line longer than the
 * parser reads.
 */
#include "decompressor/fatal.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

// Must equal the mem_limit set by the fixture, since lines without a limit are expected to leave
// that value alone.
constexpr uint64_t no_limit = 1ull << 46;

// One command line and the state expected after it. In a memmap item, 64M$2G reserves 64 MiB at 2
// GiB, 2G alone sets a limit, and 1G@4G does nothing.
struct option_case {
    const char* cmdline;
    // A later, larger value does not raise it: mem=512M mem=1G expects 512 MiB.
    uint64_t limit;
    std::vector<phys_range> regions;
    // Set when a fifth region turns up, whether in one list or over several memmap words; the
    // first four are kept.
    bool overflow;
    // The page size has to come first: hugepagesz=1G hugepages=2 expects 2, the reverse order 0,
    // and a later hugepagesz=2M cancels the choice.
    uint64_t gb_pages;
    const char* warning; // "" for none
};

class memory_options : public kaslr_test, public ::testing::WithParamInterface<option_case> {};

TEST_P(memory_options, set_limit_regions_and_pages)
{
    const option_case& c = GetParam();
    set_cmdline(c.cmdline);
    kaslr_parse_memory_options(cmdline_phys);
    EXPECT_EQ(placement.mem_limit, c.limit);
    // An assertion that stops the test, because the loop below relies on this count.
    ASSERT_EQ(placement.memmap_region_count, static_cast<int32_t>(c.regions.size()));
    for (size_t i = 0; i < c.regions.size(); ++i) {
        // Entries 0 to 3 belong to the running image, the initrd, the command line and the
        // boot-parameter page, so memmap regions start at 4.
        EXPECT_EQ(placement.avoid[4 + i].start, c.regions[i].start) << i;
        EXPECT_EQ(placement.avoid[4 + i].size, c.regions[i].size) << i;
    }
    EXPECT_EQ(placement.memmap_overflow, c.overflow);
    EXPECT_EQ(placement.gb_pages_to_keep, c.gb_pages);
    EXPECT_EQ(uart.transmitted, c.warning);
    EXPECT_EQ(boot_heap_live, 0); // the private copy went back to the heap
    // The command line itself is never cut up.
    EXPECT_STREQ(phys_ptr<char>(cmdline_phys), c.cmdline);
}

// Expected when hugepagesz=1G appears twice; the page count stays 0 as no hugepages= follows.
const char* const repeat_warning = "\r\n\r\nRepeatedly set hugeTLB page size of 1G!\r\n\r\n\r\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    table, memory_options,
    ::testing::Values(
        option_case{"mem=1G", 1 * GiB, {}, false, 0, ""},
        option_case{"  mem=0x40000000  ", 1 * GiB, {}, false, 0, ""},
        option_case{"mem=512M mem=1G", 512 * MiB, {}, false, 0, ""},
        option_case{"mem=nopentium", no_limit, {}, false, 0, ""},
        option_case{"mem memmap hugepages hugepagesz", no_limit, {}, false, 0, ""},
        option_case{"xmem=1G memory=1G", no_limit, {}, false, 0, ""},
        option_case{"\"mem=1G\"", 1 * GiB, {}, false, 0, ""},
        // mem=0 sets no limit and the words after it still count.
        option_case{"mem=0 memmap=64M$2G", no_limit, {{2 * GiB, 64 * MiB}}, false, 0, ""},
        option_case{"memmap=64M$2G", no_limit, {{2 * GiB, 64 * MiB}}, false, 0, ""},
        option_case{"memmap=64M#0x100000000,16M!3G", no_limit, {{4 * GiB, 64 * MiB}, {3 * GiB, 16 * MiB}}, false, 0,
                    ""},
        option_case{"memmap=2G", 2 * GiB, {}, false, 0, ""},
        option_case{"memmap=64M%4G-1", 64 * MiB, {}, false, 0, ""},
        option_case{"memmap=64M$0", 64 * MiB, {}, false, 0, ""},
        option_case{"memmap=1G@4G", no_limit, {}, false, 0, ""},
        option_case{"memmap=abc,exactmap", no_limit, {}, false, 0, ""},
        // An item that reserves nothing does not end its list.
        option_case{"memmap=exactmap,64M$2G", no_limit, {{2 * GiB, 64 * MiB}}, false, 0, ""},
        option_case{"memmap=1M$1G,2M$2G,3M$3G,4M$4G", no_limit,
                    {{1 * GiB, 1 * MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, false, 0, ""},
        option_case{"memmap=1M$1G,2M$2G,3M$3G,4M$4G,5M$5G", no_limit,
                    {{1 * GiB, 1 * MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, true, 0, ""},
        option_case{"memmap=1M$1G,2M$2G memmap=3M$3G,4M$4G memmap=5M$5G", no_limit,
                    {{1 * GiB, 1 * MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, true, 0, ""},
        option_case{"memmap=1M$1G,2M$2G,3M$3G,4M$4G memmap", no_limit,
                    {{1 * GiB, 1 * MiB}, {2 * GiB, 2 * MiB}, {3 * GiB, 3 * MiB}, {4 * GiB, 4 * MiB}}, false, 0, ""},
        option_case{"hugepagesz=1G hugepages=2", no_limit, {}, false, 2, ""},
        option_case{"hugepages=4 hugepagesz=1G", no_limit, {}, false, 0, ""},
        option_case{"hugepagesz=2M hugepages=4", no_limit, {}, false, 0, ""},
        option_case{"hugepagesz=1G hugepagesz=2M hugepages=3", no_limit, {}, false, 0, ""},
        option_case{"hugepagesz=1G default_hugepagesz=1G hugepages=0x10", no_limit, {}, false, 16, ""},
        option_case{"hugepagesz=1G hugepagesz=1G", no_limit, {}, false, 0, repeat_warning},
        option_case{"mem=1G -- mem=512M memmap=64M$2G", 1 * GiB, {}, false, 0, ""},
        option_case{"--=x mem=1G", 1 * GiB, {}, false, 0, ""}));
// clang-format on

TEST_F(kaslr_test, a_full_heap_stops_with_the_allocation_message)
{
    set_cmdline("mem=1G");
    boot_heap_end = boot_heap_start + 4; // not even a 7-byte copy fits
    // The failure path ends in a halt instead of returning, so the call has to run under the fake
    // processor's halt catcher.
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { kaslr_parse_memory_options(cmdline_phys); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nFailed to allocate space for tmp_cmdline\r\n\r\n -- System halted");
}

TEST_F(kaslr_test, only_the_first_2047_bytes_are_parsed)
{
    std::string line(2041, 'x');
    line += " mem=1G"; // starts at 2042, cut after "mem=1"
    set_cmdline(line.c_str());
    kaslr_parse_memory_options(cmdline_phys);
    // Offsets 2042 to 2046 hold "mem=1" and the G at 2047 is lost, so the limit is 1 byte. Reading
    // one byte more would give 1 GiB.
    EXPECT_EQ(placement.mem_limit, 1u);
}

} // namespace
