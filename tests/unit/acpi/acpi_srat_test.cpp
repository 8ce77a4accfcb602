/*
 * Checks how acpi_srat_fixed_ranges() walks from the RSDP through the RSDT or XSDT to the SRAT,
 * and which memory ranges it leaves in immovable_regions. The result is the number of ranges, with
 * 0 for no restriction, so the tests read the array only up to that count. The path is chosen by
 * the page field, the RSDP revision and the command line, which SetUp() presets to a named RSDP
 * and no options.
 */
#include "decompressor/acpi.h"
#include "tests/unit/acpi/acpi_tables.h"
#include "tests/unit/acpi/firmware_fixture.h"

namespace {

using acpi_fixture::memory_affinity;
using acpi_fixture::srat_enabled;
using acpi_fixture::srat_hotplug;

constexpr uint64_t rsdp_at = 0xf0000;
constexpr uint64_t rsdt_at = 0x200000;
constexpr uint64_t xsdt_at = 0x201000;
constexpr uint64_t srat_at = 0x300000;
constexpr uint64_t other_srat_at = 0x400000;
constexpr uint64_t facp_at = 0x202000;

class srat_test : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        // A table with another signature, which the root tables list so that the walk has to pass
        // over it to reach the SRAT.
        acpi_fixture::header(facp_at, "FACP", 36);
        page->acpi_rsdp_addr = rsdp_at;
        set_cmdline("");
    }
    // Revision 2 RSDP whose XSDT and RSDT name different SRATs.
    void two_roots()
    {
        acpi_fixture::rsdp(rsdp_at, 2, rsdt_at, xsdt_at);
        acpi_fixture::root(rsdt_at, false, {facp_at, other_srat_at});
        // The leading null entry has to be skipped without ending the walk, as the SRAT comes
        // last.
        acpi_fixture::root(xsdt_at, true, {0, facp_at, srat_at});
        acpi_fixture::srat(srat_at, {{0x0, 0x80000000, srat_enabled}});
        // Two ranges here against one in the other SRAT, so the result tells which root table was
        // followed.
        acpi_fixture::srat(other_srat_at, {{0x100000000, 0x40000000, srat_enabled}, {0x0, 0x1000, 0}});
    }
    std::vector<phys_range> ranges(int32_t count)
    {
        // A count of zero or below gives an empty vector instead of an end pointer before the
        // start.
        return std::vector<phys_range>(immovable_regions, immovable_regions + (count > 0 ? count : 0));
    }
};

TEST_F(srat_test, xsdt_of_a_revision_2_rsdp_is_used)
{
    two_roots();
    // The call fills immovable_regions, so it has to come before ranges() copies them.
    const int32_t n = acpi_srat_fixed_ranges();
    EXPECT_EQ(ranges(n), (std::vector<phys_range>{{0, 0x80000000}}));
}

TEST_F(srat_test, acpi_rsdt_forces_the_rsdt)
{
    two_roots();
    set_cmdline("acpi=rsdt");
    const int32_t n = acpi_srat_fixed_ranges();
    // The second range has flags 0 and is still expected: a range counts without the enabled bit.
    EXPECT_EQ(ranges(n), (std::vector<phys_range>{{0x100000000, 0x40000000}, {0x0, 0x1000}}));
}

TEST_F(srat_test, revision_0_uses_the_rsdt)
{
    acpi_fixture::rsdp(rsdp_at, 0, rsdt_at, 0);
    acpi_fixture::root(rsdt_at, false, {srat_at});
    acpi_fixture::srat(srat_at, {{0x1000000, 0x1000000, 0}});
    EXPECT_EQ(acpi_srat_fixed_ranges(), 1);
}

TEST_F(srat_test, hot_pluggable_and_empty_ranges_do_not_count)
{
    acpi_fixture::rsdp(rsdp_at, 0, rsdt_at, 0);
    acpi_fixture::root(rsdt_at, false, {srat_at});
    acpi_fixture::srat(srat_at, {{0x0, 0x40000000, srat_enabled},
                                 {0x40000000, 0x40000000, srat_enabled | srat_hotplug},
                                 {0x80000000, 0, srat_enabled}});
    const int32_t n = acpi_srat_fixed_ranges();
    EXPECT_EQ(ranges(n), (std::vector<phys_range>{{0, 0x40000000}}));
}

TEST_F(srat_test, zero_length_subtable_means_no_restriction)
{
    acpi_fixture::rsdp(rsdp_at, 0, rsdt_at, 0);
    acpi_fixture::root(rsdt_at, false, {srat_at});
    acpi_fixture::srat(srat_at, {{0x0, 0x40000000, 0}, {0x40000000, 0x40000000, 0}});
    // Entries start at offset 48 and take 16 + 40 = 56 bytes each, so the second processor
    // subtable is at 104 and its length byte at 105. A step of zero would never advance the walk,
    // and the range already read before it is dropped too.
    phys_ptr<uint8_t>(srat_at + 48 + 56 + 1)[0] = 0; // second processor subtable: length 0
    EXPECT_EQ(acpi_srat_fixed_ranges(), 0);
}

TEST_F(srat_test, range_count_limit)
{
    acpi_fixture::rsdp(rsdp_at, 0, rsdt_at, 0);
    acpi_fixture::root(rsdt_at, false, {srat_at});
    std::vector<memory_affinity> many;
    // Each range is 1 GiB and starts where the previous one ends, so the last, with index 2046,
    // starts at 2046 GiB.
    for (int i = 0; i < 2047; ++i)
        many.push_back({uint64_t(i) << 30, 1ull << 30, 0});
    acpi_fixture::srat(srat_at, many);
    EXPECT_EQ(acpi_srat_fixed_ranges(), 2047);
    EXPECT_EQ(immovable_regions[2046].start, 2046ull << 30);
    // One range more than the limit gives 0 for the whole table, not a list cut off at 2047.
    many.push_back({2047ull << 30, 1ull << 30, 0});
    acpi_fixture::srat(srat_at, many);
    EXPECT_EQ(acpi_srat_fixed_ranges(), 0);
}

struct option_case {
    const char* cmdline;
    // 1 when the options lead to the RSDP and its single range, 0 when they do not.
    int32_t expected;
};

class srat_options : public srat_test, public ::testing::WithParamInterface<option_case> {};

// The page names no RSDP; acpi_rsdp= may name the one at 0xf0000 (its SRAT has one range).
TEST_P(srat_options, choose_the_rsdp)
{
    // With the field at 0 only the option can name the RSDP. It lies in the BIOS area, yet the
    // empty command line expects 0, so no scan of low memory happens on this path.
    page->acpi_rsdp_addr = 0;
    acpi_fixture::rsdp(rsdp_at, 0, rsdt_at, 0);
    acpi_fixture::root(rsdt_at, false, {srat_at});
    acpi_fixture::srat(srat_at, {{0x0, 0x40000000, 0}});
    set_cmdline(GetParam().cmdline);
    EXPECT_EQ(acpi_srat_fixed_ranges(), GetParam().expected);
}

// The value is read as hexadecimal with or without 0x, and 18 characters still fit. A value of 0
// or one that is no number leaves no RSDP. acpi=off wins over a good address, but acpi=offline is
// a different word and changes nothing.
INSTANTIATE_TEST_SUITE_P(table, srat_options,
                         ::testing::Values(option_case{"", 0}, option_case{"acpi_rsdp=0xf0000", 1},
                                           option_case{"acpi_rsdp=f0000", 1},
                                           option_case{"acpi_rsdp=0x00000000000f0000", 1}, // 18 characters
                                           option_case{"acpi_rsdp=xyz", 0}, option_case{"acpi_rsdp=0", 0},
                                           option_case{"acpi_rsdp=0xf0000 acpi=off", 0},
                                           option_case{"acpi=offline acpi_rsdp=0xf0000", 1}));

TEST_F(srat_test, overlong_acpi_rsdp_warns_and_uses_the_page)
{
    acpi_fixture::rsdp(rsdp_at, 0, rsdt_at, 0);
    acpi_fixture::root(rsdt_at, false, {srat_at});
    acpi_fixture::srat(srat_at, {{0x0, 0x40000000, 0}});
    // The page field still names the RSDP from SetUp(), so the range is found although the option
    // is dropped.
    set_cmdline("acpi_rsdp=0x000000000000f0000"); // 19 characters
    EXPECT_EQ(acpi_srat_fixed_ranges(), 1);
    EXPECT_EQ(uart.transmitted, "\r\n\r\nacpi_rsdp= value too long; ignoring\r\n\r\n");
}

TEST_F(srat_test, missing_tables_mean_no_restriction)
{
    page->acpi_rsdp_addr = 0;
    EXPECT_EQ(acpi_srat_fixed_ranges(), 0);
    page->acpi_rsdp_addr = rsdp_at;
    acpi_fixture::rsdp(rsdp_at, 0, 0, 0);
    EXPECT_EQ(acpi_srat_fixed_ranges(), 0); // no RSDT
    acpi_fixture::rsdp(rsdp_at, 0, rsdt_at, 0);
    // The header takes 36 bytes and an RSDT entry 4, so a table with one entry needs 40.
    acpi_fixture::header(rsdt_at, "RSDT", 39); // shorter than one entry
    EXPECT_EQ(acpi_srat_fixed_ranges(), 0);
    acpi_fixture::root(rsdt_at, false, {facp_at});
    EXPECT_EQ(acpi_srat_fixed_ranges(), 0); // no SRAT
}

} // namespace
