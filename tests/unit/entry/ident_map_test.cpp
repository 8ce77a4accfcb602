/*
 * Checks the page-table builder, its page pool and the per-page attribute changes against tables
 * in the fake physical arena. The tests set up a pool with fresh_map(), map ranges, then read the
 * result back through the software walker or as raw entries. Pages leave the pool in a fixed order
 * (top table first, then each lower table as it is needed), so tests can name a table by its
 * offset from POOL_AREA and count tables through pt_pool.used. Globals such as enc_bit_mask are
 * shared state that the fixture resets around each test.
 */
#include <string.h>

#include <vector>

#include "tests/unit/entry/ident_fixture.h"

namespace entry_test {
namespace {

class IdentMap : public IdentFixture {};

TEST_F(IdentMap, MapsOneRegionWithLargeLeavesAndTableFlags)
{
    fresh_map();
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 0x1000000, 0x1200000));
    auto t = translate(0x1001234);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(0x1001234u, t->physical);
    EXPECT_EQ(2u, t->leaf_level);
    EXPECT_EQ(0x1e3u, t->leaf_entry & 0xfff);
    // The end is exclusive: one 2 MiB leaf covers 0x1000000-0x11fffff, and the regions on both
    // sides stay unmapped.
    EXPECT_FALSE(translate(0x1200000).has_value());
    EXPECT_FALSE(translate(0x0e00000).has_value());
    // Top table, one page-directory-pointer table, one page directory.
    EXPECT_EQ(3 * 0x1000u, pt_pool.used);
    uint64_t pml4e = read_entry(ident_top_table, 0);
    // Bit 58 is expected in the top-level entry but not in the entry one level down, which carries
    // the plain 0x63.
    EXPECT_EQ((POOL_AREA + 0x1000) | 0x63 | (1ull << 58), pml4e);
    EXPECT_EQ((POOL_AREA + 0x2000) | 0x63, read_entry(POOL_AREA + 0x1000, 0));
}

TEST_F(IdentMap, RangeRoundingAndEmptyRanges)
{
    fresh_map();
    // Both ends round outward, so these 0x100 bytes map all of 0x40000000-0x401fffff.
    ident_map_range(0x40000100, 0x40000200); // inside one 2 MiB region
    expect_identity(0x40000000);
    expect_identity(0x401fffff);
    EXPECT_FALSE(translate(0x40200000).has_value());
    uint64_t used = pt_pool.used;
    // Start equals end, so no region is touched and no table page may be taken.
    ident_map_range(0x50000000, 0x50000000);
    EXPECT_EQ(used, pt_pool.used);
    EXPECT_FALSE(translate(0x50000000).has_value());
}

TEST_F(IdentMap, MappingTwiceChangesNoEntry)
{
    fresh_map();
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 0, 0x80000000));
    std::vector<uint8_t> before(phys_ptr<uint8_t>(POOL_AREA), phys_ptr<uint8_t>(POOL_AREA) + pt_pool.used);
    uint64_t used = pt_pool.used;
    // The second range lies wholly inside the first, so its tables and leaves all exist; neither
    // the pool nor a byte of the tables may change.
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 0x200000, 0x60000000));
    EXPECT_EQ(used, pt_pool.used);
    EXPECT_EQ(0, memcmp(before.data(), phys_ptr<uint8_t>(POOL_AREA), before.size()));
}

TEST_F(IdentMap, PresentLeafWithForeignFlagsIsLeftAlone)
{
    fresh_map();
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 0, MIB2));
    // The pool gave out the top table at +0, the PDPT at +0x1000 and this page directory at
    // +0x2000.
    uint64_t pd = POOL_AREA + 0x2000;
    phys_ptr<uint64_t>(pd)[0] = 0x00000000 | 0x183; // as the 32-bit entry writes it
    phys_ptr<uint64_t>(pd)[1] = 0x100;              // global bit only: still left alone
    // Of the three regions only the third has an empty entry, so only that one is written, as
    // 0x400000 | 0x1e3.
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 0, 3 * MIB2));
    EXPECT_EQ(0x183u, phys_ptr<uint64_t>(pd)[0]);
    EXPECT_EQ(0x100u, phys_ptr<uint64_t>(pd)[1]);
    EXPECT_EQ((2 * MIB2) | 0x1e3, phys_ptr<uint64_t>(pd)[2]);
}

TEST_F(IdentMap, CrossesGibAndTopLevelBoundaries)
{
    fresh_map();
    // One PML4 entry covers 512 GiB, so the range uses the last PDPT slot under entry 0 and the
    // first one under entry 1.
    uint64_t tb512 = 1ull << 39;
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, tb512 - MIB2, tb512 + MIB2));
    expect_identity(tb512 - 1);
    expect_identity(tb512);
    EXPECT_EQ(1u, (read_entry(ident_top_table, 0) & 1));
    EXPECT_EQ(1u, (read_entry(ident_top_table, 1) & 1));
    // Two PDPTs and two PDs besides the top table.
    EXPECT_EQ(5 * 0x1000u, pt_pool.used);

    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 3 * GIB - MIB2, 3 * GIB + MIB2));
    expect_identity(3 * GIB - MIB2);
    expect_identity(3 * GIB);
}

TEST_F(IdentMap, FiveLevelTablesGetANewFourthLevel)
{
    use_five_levels();
    fresh_map();
    uint64_t va = 1ull << 48; // PML5 index 1
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, va, va + MIB2));
    expect_identity(va + 0x5000);
    uint64_t pml5e = read_entry(ident_top_table, 1);
    // Clearing the address bits leaves the flags; with five levels, both the PML5 and the PML4
    // entry carry bit 58.
    EXPECT_EQ(0x63u | (1ull << 58), pml5e & ~0x000ffffffffff000ull);
    uint64_t pml4e = read_entry(pml5e, 0);
    EXPECT_EQ(0x63u | (1ull << 58), pml4e & ~0x000ffffffffff000ull);
    // PML5, PML4, PDPT and page directory.
    EXPECT_EQ(4 * 0x1000u, pt_pool.used);
}

TEST_F(IdentMap, EmptyPoolFailsAndKeepsEarlierMappings)
{
    fresh_map(4); // top, PDPT, PD for the first GiB, one more
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 0, MIB2));
    // The second GiB needs one PD: the last page. The third needs another: none left.
    EXPECT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, GIB, GIB + MIB2));
    // -12 is -ENOMEM. The tables built before the failure must stay usable.
    EXPECT_EQ(-12, kernel_ident_mapping_init(ident_map_info, ident_top_table, 2 * GIB, 2 * GIB + MIB2));
    expect_identity(0);
    expect_identity(GIB);
    EXPECT_FALSE(translate(2 * GIB).has_value());
    EXPECT_EQ(0u, read_entry(POOL_AREA + 0x1000, 2)); // no entry for the failed table
    // The mapping function returns its error, while ident_map_range() has no result to return and
    // halts.
    EXPECT_HALTS(ident_map_range(3 * GIB, 3 * GIB + 1));
}

TEST_F(IdentMap, TableFlagsDefaultAndAllowedMask)
{
    fresh_map();
    // Zero asks the mapping code to fill in the default itself from enc_bit_mask and
    // pte_allowed_mask.
    ident_map_info.kernpg_flag = 0;
    enc_bit_mask = 1ull << 51;
    pte_allowed_mask = ~(1ull << 5); // drop accessed
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 0, MIB2));
    // The default is written back to the info structure: 0x63 without bit 5 (0x20) is 0x43, plus
    // the encryption bit.
    EXPECT_EQ((1ull << 51) | 0x43, ident_map_info.kernpg_flag);
    EXPECT_EQ((POOL_AREA + 0x1000) | (1ull << 51) | 0x43 | (1ull << 58), read_entry(ident_top_table, 0));
}

TEST_F(IdentMap, PoolHandsOutPagesInOrderUntilEmpty)
{
    pt_pool_state pool{0x5000000, 3 * 0x1000, 0};
    EXPECT_EQ(0x5000000u, pt_pool_take_page(&pool));
    EXPECT_EQ(0x5001000u, pt_pool_take_page(&pool));
    EXPECT_EQ(0x5002000u, pt_pool_take_page(&pool));
    // An empty pool answers 0 and leaves its used count alone.
    EXPECT_EQ(0u, pt_pool_take_page(&pool));
    EXPECT_EQ(3 * 0x1000u, pool.used);
}

TEST_F(IdentMap, PageFlagChangeSplitsOneLargePage)
{
    fresh_map();
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, GIB, GIB + MIB2));
    uint64_t used = pt_pool.used;
    ASSERT_EQ(0, ident_page_clear_present(GIB + 0x3000));
    // The split costs one page: the page table whose 512 entries replace the 2 MiB leaf.
    EXPECT_EQ(used + 0x1000, pt_pool.used);
    EXPECT_FALSE(translate(GIB + 0x3000).has_value());
    for (uint64_t off : {0x0ull, 0x2000ull, 0x4000ull, 0x1ff000ull}) {
        auto t = translate(GIB + off);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(GIB + off, t->physical);
        EXPECT_EQ(1u, t->leaf_level);
        // 0x1e3 without the large-page bit 0x80, which has another meaning in a 4 KiB entry.
        EXPECT_EQ(0x163u, t->leaf_entry & 0xfff);
    }
    ASSERT_FALSE(fake_cpu::cpu().cr_writes.empty());
    // The change must end with the top table being written to CR3.
    EXPECT_EQ(3, fake_cpu::cpu().cr_writes.back().first);
    EXPECT_EQ(ident_top_table, fake_cpu::cpu().cr_writes.back().second);

    // A second change in the same region reuses the page table.
    ASSERT_EQ(0, ident_page_clear_present(GIB + 0x5000));
    EXPECT_EQ(used + 0x1000, pt_pool.used);
    EXPECT_FALSE(translate(GIB + 0x5000).has_value());
}

TEST_F(IdentMap, EncryptionBitChangeFlushesThePage)
{
    enc_bit_mask = 1ull << 47;
    // The walker takes addresses through this mask; with bit 47 left in, it would follow table
    // addresses outside the arena.
    phys_addr_mask &= ~enc_bit_mask;
    // Must come after enc_bit_mask is set, because fresh_map() copies that bit into the leaf and
    // table flags.
    fresh_map();
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, GIB, GIB + MIB2));
    ASSERT_EQ(0, ident_page_clear_enc(GIB + 0x7000));
    auto t = translate(GIB + 0x7000);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(0u, t->leaf_entry & enc_bit_mask);
    // 64 flushes of 64-byte cache lines make 4096 bytes: just the changed page, not the whole 2
    // MiB region that was split.
    EXPECT_EQ(64u, fake_cpu::cpu().clflush_calls);
    EXPECT_NE(0u, translate(GIB + 0x8000)->leaf_entry & enc_bit_mask);
    ASSERT_EQ(0, ident_page_set_enc(GIB + 0x7000));
    EXPECT_NE(0u, translate(GIB + 0x7000)->leaf_entry & enc_bit_mask);
    EXPECT_EQ(128u, fake_cpu::cpu().clflush_calls);
}

TEST_F(IdentMap, SplitWithAnEmptyPoolReportsNoMemory)
{
    // Top table, PDPT and page directory use up all three pages, leaving none for the split.
    fresh_map(3);
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, GIB, GIB + MIB2));
    EXPECT_EQ(-12, ident_page_clear_present(GIB + 0x1000));
    // The failed split must leave the large page in place.
    expect_identity(GIB + 0x1000);
}

TEST_F(IdentMap, ReleaseHandsBackEveryTablePage)
{
    fresh_map();
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 0, 2 * GIB));
    ASSERT_EQ(0, kernel_ident_mapping_init(ident_map_info, ident_top_table, 1ull << 39, (1ull << 39) + MIB2));
    // Splitting a large page adds a page table, so the release has to go down to the lowest level
    // too. The seven pages are the top table, two PDPTs, three page directories and this page
    // table.
    ASSERT_EQ(0, ident_page_clear_present(0x3000));
    // Static, so that the lambda can reach it without a capture; it outlives the test body and is
    // therefore cleared first.
    static std::vector<uint64_t> freed;
    freed.clear();
    ident_map_info.free_pgt_page = [](uint64_t page, void*) { freed.push_back(page); };
    ident_release_tables(ident_map_info, ident_top_table);
    EXPECT_EQ(pt_pool.used / 0x1000, freed.size());
    // The top table goes last, since the lower tables are found through it.
    EXPECT_EQ(ident_top_table, freed.back());
}

} // namespace
} // namespace entry_test
