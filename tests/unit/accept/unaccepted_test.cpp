// Acceptance bookkeeping: the bit routines, the recording of unaccepted ranges into the table, the
// acceptance of the units the decompressor's buffer overlaps, the table lookup after an earlier
// UEFI stage, and the platform choice. Acceptance runs against the simulated TDX module.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coco/sev.h"
#include "coco/unaccepted.h"
#include "efistub/unaccepted_table.h"
#include "tests/fakes/tdx/fake_tdx.h"
#include "tests/unit/acpi/firmware_fixture.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
// SetUp answers CPUID leaf 0x21 with these registers so that the probe takes the machine for a TDX
// guest; a test that needs another platform overwrites the leaf before the first acceptance.
constexpr cpuid_regs tdx_signature{0x7fffffff, 0x65746e49, 0x20202020, 0x5844546c};

using range = std::pair<uint64_t, uint64_t>;

// Bitmap of words words and the table header before it, in one buffer.
struct table_buffer {
    // The size is rounded up to whole words and one spare word is added, because bits() and set()
    // go through 64-bit words: even a one-byte bitmap is then read inside the vector. Everything
    // starts at zero, so no unit is marked.
    table_buffer(uint32_t unit, uint64_t base, uint64_t bitmap_bytes, uint32_t version = 1)
        : words((sizeof(efi_unaccepted_memory) + bitmap_bytes + 7) / 8 + 1, 0)
    {
        t()->version = version;
        t()->unit_size = unit;
        t()->phys_base = base;
        t()->size = bitmap_bytes;
    }
    // Points into words, so it holds only while this object lives. Tests store it in
    // unaccepted_table_ptr, which makes the buffer's lifetime matter to the code under test.
    efi_unaccepted_memory* t() { return reinterpret_cast<efi_unaccepted_memory*>(words.data()); }
    std::set<unsigned> bits()
    {
        std::set<unsigned> s;
        // Only indices the header declares are looked at: with a bitmap of 1 byte that is 0 to 7,
        // even though a whole word is loaded.
        for (unsigned i = 0; i < t()->size * 8; ++i)
            if (t()->bitmap[i / 64] >> (i % 64) & 1)
                s.insert(i);
        return s;
    }
    // Adds to the bits already there. Indices are not checked against the declared size, so a row
    // must keep them below bitmap_bytes * 8.
    void set(const std::vector<unsigned>& list)
    {
        for (unsigned i : list)
            t()->bitmap[i / 64] |= 1ull << (i % 64);
    }
    std::vector<uint64_t> words;
};

// The accepted memory as coalesced ranges.
std::vector<range> accepted_ranges()
{
    std::vector<range> out;
    // Merging looks only at the last range, so this relies on the frames coming in ascending
    // order. Frame 512 is address 2 MiB; frame 513 then extends that range to 2 MiB + 8 KiB.
    for (uint64_t frame : fake_tdx::module().accepted_frames) {
        uint64_t a = frame * 4 * KiB;
        if (!out.empty() && out.back().second == a)
            out.back().second += 4 * KiB;
        else
            out.emplace_back(a, a + 4 * KiB);
    }
    return out;
}

// Puts the simulated TDX module, the CPUID leaf and the three globals of the acceptance code into
// a known state around each test, since these globals would otherwise carry over from one test to
// the next.
class accept_test : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        fake_tdx::reset();
        fake_cpu::set_cpuid(0x21, 0, tdx_signature);
        // The platform probe remembers its answer in these two. Clearing them makes the next
        // acceptance ask CPUID again, so a leaf changed inside a test body still takes effect.
        tdx_probe_done = tdx_guest_detected = 0;
        unaccepted_table_ptr = nullptr;
    }
    void TearDown() override
    {
        // The table a test pointed this at was usually a local of the test body and is already
        // destroyed here, so the pointer must not survive.
        unaccepted_table_ptr = nullptr;
        tdx_probe_done = tdx_guest_detected = 0;
        firmware_test::TearDown();
    }
};

TEST(bitmap_runs, set_and_clear_touch_exactly_the_run)
{
    // The rows cover empty runs, runs inside a word, runs that end exactly on a word border, and
    // runs that cross one. {1, 190} covers bits 1 to 190: part of word 0, all of word 1 and part
    // of word 2.
    struct row {
        uint32_t first;
        int32_t count;
    } rows[] = {{0, 0}, {0, 1}, {5, 3}, {60, 8}, {0, 64}, {64, 64}, {63, 1}, {63, 2}, {1, 190}, {70, 0}, {0, 256}};
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.first << "+" << r.count);
        // The longest run ends at bit 255, so word 4 must stay untouched in each row and shows a
        // write one word too far.
        uint64_t map[5] = {};
        bitmap_set_run(map, r.first, r.count);
        for (unsigned i = 0; i < 320; ++i)
            EXPECT_EQ(map[i / 64] >> (i % 64) & 1, i >= r.first && i < r.first + uint32_t(r.count)) << i;
        // Clearing starts from all ones, so a bit cleared outside the run shows up just as a
        // missed one does.
        uint64_t full[5] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
        bitmap_clear_run(full, r.first, r.count);
        for (unsigned i = 0; i < 320; ++i)
            EXPECT_EQ(full[i / 64] >> (i % 64) & 1, !(i >= r.first && i < r.first + uint32_t(r.count))) << i;
    }
}

// Bits 60 to 63 are the top four of word 0 and bits 64 to 67 the low four of word 1, which pins
// the bit order within a word as well as the split.
TEST(bitmap_runs, bits_60_to_67_touch_two_words)
{
    uint64_t map[3] = {};
    bitmap_set_run(map, 60, 8);
    EXPECT_EQ(map[0], 0xf000000000000000ull);
    EXPECT_EQ(map[1], 0xfull);
    EXPECT_EQ(map[2], 0u);
}

TEST(bitmap_seek, set_and_clear_searches)
{
    uint64_t map[3] = {0, 0x10, 0};
    // The set bits are now 3, 63 and 68 (bit 4 of word 1). A search that finds nothing returns
    // size: from 64 with size 66 the answer is 66, as bit 68 lies beyond. A start at or past size
    // also gives size.
    map[0] = 1ull << 3 | 1ull << 63;
    struct row {
        uint64_t size, from, set, clear;
    } rows[] = {
        {192, 0, 3, 0},     {192, 3, 3, 4},       {192, 4, 63, 4},      {192, 64, 68, 64},
        {192, 69, 192, 69}, {192, 192, 192, 192}, {192, 500, 192, 192}, {66, 64, 66, 64},
        {68, 64, 68, 64},   {69, 68, 68, 69},     {64, 63, 63, 64},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "size " << r.size << " from " << r.from);
        EXPECT_EQ(bitmap_seek_set(map, r.size, r.from), r.set);
        EXPECT_EQ(bitmap_seek_clear(map, r.size, r.from), r.clear);
    }
    uint64_t ones[2] = {~0ull, ~0ull};
    EXPECT_EQ(bitmap_seek_clear(ones, 128, 0), 128u);
    // Word 1 has no clear bit, so a search that ran on to the end of the word would give 128; the
    // result must be cut to 100.
    EXPECT_EQ(bitmap_seek_clear(ones, 100, 10), 100u) << "capped at size";
}

// One call of note_unaccepted_range: the table's shape, the range as start and end, then what must
// be accepted at once and which bits must be set. Bits count units from base, not from address 0.
struct note_row {
    const char* name;
    uint32_t unit;
    uint64_t base, bitmap_bytes;
    uint64_t start, end;
    std::vector<range> accepted;
    std::set<unsigned> bits;
};

class note_unaccepted : public accept_test, public ::testing::WithParamInterface<note_row> {};

TEST_P(note_unaccepted, records_whole_units_and_accepts_the_rest)
{
    const note_row& row = GetParam();
    table_buffer table(row.unit, row.base, row.bitmap_bytes);
    unaccepted_table_ptr = table.t();
    // Only whole units can be recorded, so unaligned ends are accepted now: 1 to 9 MiB with 2 MiB
    // units accepts 1 to 2 and 8 to 9 and sets bits 1, 2 and 3. A range shorter than two units is
    // accepted entirely, even if it holds a whole unit, as 4 KiB to 4 MiB does. Parts outside the
    // table's span have no bit and are accepted too.
    note_unaccepted_range(row.start, row.end);
    EXPECT_EQ(accepted_ranges(), row.accepted);
    EXPECT_EQ(table.bits(), row.bits);
    for (const auto& [a, b] : row.accepted)
        EXPECT_TRUE(a >= row.start && b <= row.end) << "acceptance stays inside the range";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    rows, note_unaccepted,
    ::testing::Values(
        note_row{"less_than_two_units_accepted_at_once", 2 * MiB, 0, 8, 4 * KiB, 4 * MiB, {{4 * KiB, 4 * MiB}}, {}},
        note_row{"unaligned_ends_accepted_middle_recorded", 2 * MiB, 0, 8, 1 * MiB, 9 * MiB,
                 {{1 * MiB, 2 * MiB}, {8 * MiB, 9 * MiB}}, {1, 2, 3}},
        note_row{"aligned_range_sets_bits_only", 2 * MiB, 0, 8, 4 * MiB, 10 * MiB, {}, {2, 3, 4}},
        note_row{"exactly_two_units", 2 * MiB, 0, 8, 0, 4 * MiB, {}, {0, 1}},
        note_row{"past_the_span_accepted_at_once", 2 * MiB, 0, 1, 12 * MiB, 20 * MiB, {{16 * MiB, 20 * MiB}}, {6, 7}},
        note_row{"below_base_accepted_at_once", 2 * MiB, 8 * MiB, 8, 2 * MiB, 12 * MiB, {{2 * MiB, 8 * MiB}}, {0, 1}},
        note_row{"wholly_below_base", 2 * MiB, 64 * MiB, 8, 2 * MiB, 12 * MiB, {{2 * MiB, 12 * MiB}}, {}},
        note_row{"wholly_beyond_the_span_sets_no_bit", 2 * MiB, 0, 1, 32 * MiB, 40 * MiB + 4 * KiB,
                 {{32 * MiB, 40 * MiB + 4 * KiB}}, {}},
        note_row{"beyond_span_unaligned_start_not_below_it", 2 * MiB, 0, 1, 17 * MiB, 24 * MiB,
                 {{17 * MiB, 24 * MiB}}, {}},
        note_row{"bits_across_a_word", 2 * MiB, 0, 16, 120 * MiB, 136 * MiB, {}, {60, 61, 62, 63, 64, 65, 66, 67}},
        note_row{"4k_units", 4 * KiB, 1 * MiB, 8, 1 * MiB + 4 * KiB, 1 * MiB + 64 * KiB, {},
                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        note_row{"empty_range", 2 * MiB, 0, 8, 4 * MiB, 4 * MiB, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(accept_test, note_without_a_table_accepts_at_once)
{
    note_unaccepted_range(2 * MiB, 8 * MiB);
    EXPECT_EQ(accepted_ranges(), (std::vector<range>{{2 * MiB, 8 * MiB}}));
}

// One call of accept_pending_memory on 2 MiB units. Unlike note_row, the buffer is given as start
// and size, not start and end.
struct pending_row {
    const char* name;
    uint64_t base, bitmap_bytes;
    std::vector<unsigned> set;
    uint64_t start, size;
    std::vector<range> accepts; // in call order, one per run
    std::set<unsigned> left;
};

class pending_memory : public accept_test, public ::testing::WithParamInterface<pending_row> {};

TEST_P(pending_memory, accepts_the_overlapping_runs_and_clears_their_bits)
{
    const pending_row& row = GetParam();
    table_buffer table(2 * MiB, row.base, row.bitmap_bytes);
    table.set(row.set);
    unaccepted_table_ptr = table.t();
    // Units are accepted whole even where the buffer covers them in part. In two_runs the buffer
    // is 5 to 16 MiB, so unit 2 (4 to 6 MiB) is accepted from 4 MiB on, together with unit 3; unit
    // 7 makes the second run.
    accept_pending_memory(row.start, row.size);
    // One acceptance call per run: the TDX module sees the runs in order, each in large pages.
    std::vector<range> runs;
    // The call log keeps the order of calls, which the accepted frames do not show. Calls that
    // adjoin are merged, so the rows need not know how a run is split into page sizes.
    for (const auto& call : fake_tdx::module().accepts) {
        uint64_t size = call.level == 0 ? 4 * KiB : call.level == 1 ? 2 * MiB : 1 * GiB;
        if (!runs.empty() && runs.back().second == call.address)
            runs.back().second += size;
        else
            runs.emplace_back(call.address, call.address + size);
    }
    EXPECT_EQ(runs, row.accepts);
    EXPECT_EQ(accepted_ranges(), row.accepts);
    EXPECT_EQ(table.bits(), row.left);
}

// The span limits what is touched: one bitmap byte covers 16 MiB, so in beyond_the_span a buffer
// from 8 to 72 MiB reaches only unit 7. In starts_below_base the buffer ends at 68 MiB, so units 0
// and 1 are taken and unit 5, at 74 MiB, stays pending.
INSTANTIATE_TEST_SUITE_P(
    rows, pending_memory,
    ::testing::Values(
        pending_row{"two_runs", 0, 8, {2, 3, 7}, 5 * MiB, 11 * MiB, {{4 * MiB, 8 * MiB}, {14 * MiB, 16 * MiB}}, {}},
        pending_row{"units_outside_stay", 0, 8, {0, 2, 9}, 4 * MiB, 2 * MiB, {{4 * MiB, 6 * MiB}}, {0, 9}},
        pending_row{"ends_below_base", 64 * MiB, 8, {0, 1}, 2 * MiB, 8 * MiB, {}, {0, 1}},
        pending_row{"starts_below_base", 64 * MiB, 8, {0, 1, 5}, 32 * MiB, 36 * MiB, {{64 * MiB, 68 * MiB}}, {5}},
        pending_row{"beyond_the_span", 0, 1, {7}, 8 * MiB, 64 * MiB, {{14 * MiB, 16 * MiB}}, {}},
        pending_row{"partial_unit_at_the_end_counts", 0, 8, {3}, 0, 6 * MiB + 1, {{6 * MiB, 8 * MiB}}, {}},
        pending_row{"run_across_words", 0, 16, {62, 63, 64, 65}, 0, 256 * MiB, {{124 * MiB, 132 * MiB}}, {}},
        pending_row{"nothing_recorded", 0, 8, {}, 0, 128 * MiB, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A table from an earlier stage whose bitmap is no whole number of words: nothing is read or
// written past its last byte (the buffer ends exactly there, for AddressSanitizer to see).
TEST_F(accept_test, bitmap_of_a_few_bytes_is_used_within_its_bytes)
{
    // Two sizes shorter than a word and one of a word and a half, so the last access has to stop
    // partway through a word.
    for (uint64_t bytes : {1u, 4u, 12u}) {
        SCOPED_TRACE(::testing::Message() << bytes << " bytes");
        fake_tdx::reset();
        // The zero-filled buffer also supplies phys_base 0 and a clear bitmap.
        std::vector<uint8_t> buffer(sizeof(efi_unaccepted_memory) + bytes);
        auto* table = reinterpret_cast<efi_unaccepted_memory*>(buffer.data());
        table->version = 1;
        table->unit_size = 2 * MiB;
        table->size = bytes;
        unaccepted_table_ptr = table;
        // One byte gives 8 units, hence 16 MiB; 12 bytes give 192 MiB.
        const uint64_t span = bytes * 8 * 2 * MiB;
        note_unaccepted_range(0, span + 4 * MiB); // beyond the span: accepted at once
        for (size_t i = sizeof(efi_unaccepted_memory); i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xff) << i;
        EXPECT_EQ(accepted_ranges(), (std::vector<range>{{span, span + 4 * MiB}}));

        // Forgets the 4 MiB accepted beyond the span, so that the next comparison sees only what
        // accept_pending_memory did.
        fake_tdx::reset();
        // The buffer straddles the end of the span: the last two units are accepted, the 4 MiB
        // past it are ignored. These units are the top two bits of the last byte, so 0xff becomes
        // 0x3f.
        accept_pending_memory(span - 4 * MiB, 8 * MiB);
        EXPECT_EQ(accepted_ranges(), (std::vector<range>{{span - 4 * MiB, span}}));
        EXPECT_EQ(buffer.back(), 0x3f);
        // The two units already taken have clear bits and are skipped; accepting them a second
        // time would be refused and stop the guest.
        accept_pending_memory(0, span);
        for (size_t i = sizeof(efi_unaccepted_memory); i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0) << i;
    }
}

TEST_F(accept_test, pending_without_a_table_does_nothing)
{
    accept_pending_memory(0, 64 * MiB);
    EXPECT_TRUE(fake_tdx::module().accepts.empty());
    // The platform is not even probed when there is nothing to accept.
    EXPECT_EQ(fake_cpu::cpuid_count(0x21), 0u);
}

// A bit is cleared only after its memory was accepted: a failure stops with the bit still set.
TEST_F(accept_test, failed_acceptance_stops_and_keeps_the_bits)
{
    table_buffer table(2 * MiB, 0, 8);
    table.set({2});
    unaccepted_table_ptr = table.t();
    // Frame 1027 lies inside unit 2 (4 to 6 MiB). Being accepted already, it makes the module
    // refuse the unit.
    fake_tdx::module().accepted_frames.insert(4 * MiB / (4 * KiB) + 3);
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { accept_pending_memory(0, 16 * MiB); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nTDX: Failed to accept memory\r\n\r\n -- System halted");
    EXPECT_EQ(table.bits(), (std::set<unsigned>{2}));
}

TEST_F(accept_test, platform_probe_is_made_once)
{
    // The arguments are start and end, not start and size: the two calls adjoin and together give
    // 0 to 8 KiB.
    accept_physical_range(0, 4 * KiB);
    accept_physical_range(4 * KiB, 8 * KiB);
    EXPECT_EQ(fake_cpu::cpuid_count(0x21), 1u);
    EXPECT_EQ(tdx_probe_done, 1);
    EXPECT_EQ(tdx_guest_detected, 1);
    EXPECT_EQ(accepted_ranges(), (std::vector<range>{{0, 8 * KiB}}));
}

TEST_F(accept_test, neither_tdx_nor_snp_stops)
{
    fake_cpu::set_cpuid(0x21, 0, {0, 0, 0, 0});
    table_buffer table(2 * MiB, 0, 8);
    unaccepted_table_ptr = table.t();
    // The range is shorter than two units, so it must be accepted at once, and that forces the
    // platform choice. A long aligned range would only need bits set.
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { note_unaccepted_range(4 * KiB, 8 * KiB); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nCannot accept memory: unknown platform\r\n\r\n\r\n -- System halted");
    EXPECT_TRUE(fake_tdx::module().accepts.empty());
}

// The legacy road: the table an earlier UEFI stage installed, found through the boot page.
// The halves of the GUID as the stub's table definition lays it out in memory.
const guid_halves unaccepted_guid = [] {
    guid_halves g;
    // Guards the memcpy below: with equal sizes it fills both halves and reads nothing beyond the
    // GUID.
    static_assert(sizeof(UNACCEPTED_BITMAP_TABLE_GUID) == sizeof(g));
    memcpy(&g, &UNACCEPTED_BITMAP_TABLE_GUID, sizeof(g));
    return g;
}();

TEST_F(accept_test, locate_finds_the_table_of_an_earlier_stage)
{
    constexpr uint64_t at = 0x200000;
    efi64(0x100000, 0x110000, {{acpi20_guid, 0x2000}, {unaccepted_guid, at}});
    // The header as it lies in memory: version at 0, unit size at 4, base at 8 and bitmap size in
    // bytes at 16.
    put<uint32_t>(at, 1);
    put<uint32_t>(at + 4, 2 * MiB);
    put<uint64_t>(at + 8, 0);
    put<uint64_t>(at + 16, 8);
    EXPECT_TRUE(unaccepted_table_locate());
    // The table is used where the earlier stage left it, not copied, so bits cleared later change
    // that stage's own table.
    EXPECT_EQ(unaccepted_table_ptr, phys_ptr<efi_unaccepted_memory>(at));
    EXPECT_EQ(uart.transmitted, "");
}

TEST_F(accept_test, locate_without_uefi_or_without_a_table)
{
    // Nothing has been written to the boot page yet. This case and the missing table are both
    // normal boots, hence no message.
    EXPECT_FALSE(unaccepted_table_locate()) << "no UEFI boot";
    efi64(0x100000, 0x110000, {{acpi20_guid, 0x2000}});
    EXPECT_FALSE(unaccepted_table_locate()) << "no such table";
    EXPECT_EQ(unaccepted_table_ptr, nullptr);
    EXPECT_EQ(uart.transmitted, "");
}

TEST_F(accept_test, locate_warns_when_the_config_tables_are_missing)
{
    // Only the loader signature is set, with no config tables behind it. That earns a warning and
    // a false result, not a halt.
    efi_signature("EL64");
    EXPECT_FALSE(unaccepted_table_locate());
    EXPECT_EQ(uart.transmitted, "\r\n\r\nEFI config table not found.\r\n\r\n");
}

// Each row breaks one condition and keeps the others valid: version 1, a unit that is a power of
// two and at least a page, a base that is a multiple of the unit. 2 KiB is a power of two but
// below a page; base 1 MiB is no multiple of 2 MiB.
struct refused_row {
    const char* name;
    uint32_t version, unit;
    uint64_t base;
};

class locate_refused : public accept_test, public ::testing::WithParamInterface<refused_row> {};

TEST_P(locate_refused, table_the_bitmap_arithmetic_cannot_use_stops)
{
    constexpr uint64_t at = 0x200000;
    efi64(0x100000, 0x110000, {{unaccepted_guid, at}});
    put<uint32_t>(at, GetParam().version);
    put<uint32_t>(at + 4, GetParam().unit);
    put<uint64_t>(at + 8, GetParam().base);
    put<uint64_t>(at + 16, 8);
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { (void)unaccepted_table_locate(); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nUnknown version of unaccepted memory table\r\n\r\n\r\n -- System halted");
    // The table is checked before the pointer is published, so a refused one is never left behind
    // in the global.
    EXPECT_EQ(unaccepted_table_ptr, nullptr);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(rows, locate_refused,
                         ::testing::Values(refused_row{"version_2", 2, 2 * MiB, 0},
                                           refused_row{"version_0", 0, 2 * MiB, 0},
                                           refused_row{"zero_unit", 1, 0, 0},
                                           refused_row{"unit_not_a_power_of_two", 1, 3 * MiB, 0},
                                           refused_row{"unit_below_a_page", 1, 2 * KiB, 0},
                                           refused_row{"base_not_a_unit_multiple", 1, 2 * MiB, 1 * MiB}),
                         [](const auto& info) { return std::string(info.param.name); });
// clang-format on

} // namespace
