#include <vector>

#include "decompressor/setup_data_walk.h"
#include "include/x86.h"
#include "include/setup_data.h"
#include "tests/unit/console/console_fixture.h"

namespace {

class setup_data_walk_test : public console_test {
protected:
    void SetUp() override
    {
        console_test::SetUp();
        vga_cols = 0;
    }
    // Writes only a node's header at a physical address. The payload bytes keep their old content,
    // as the walk is not meant to look at them.
    static void node(uint64_t at, uint64_t next, uint32_t type, uint32_t len)
    {
        setup_data* n = phys_ptr<setup_data>(at);
        n->next = next;
        n->type = type;
        n->len = len;
    }
    // Walks a chain to its end and returns the node addresses in the order visited. It also checks
    // for each node that the payload starts right after the 16-byte header.
    static std::vector<uint64_t> walk_all(uint64_t head)
    {
        std::vector<uint64_t> seen;
        setup_data_walk walk;
        setup_data_view view;
        setup_data_walk_begin(walk, head);
        while (setup_data_walk_next(walk, view)) {
            seen.push_back(view.addr);
            EXPECT_EQ(view.data, view.addr + 16);
            // A walk that fails to detect a loop would never end; this turns a hang into a failed
            // comparison.
            if (seen.size() > 10000)
                break;
        }
        return seen;
    }
};

TEST_F(setup_data_walk_test, empty_chain_has_no_nodes)
{
    EXPECT_TRUE(walk_all(0).empty());
    EXPECT_EQ(uart.transmitted, "");
}

TEST_F(setup_data_walk_test, visits_nodes_in_chain_order_with_their_fields)
{
    // The addresses go down and then up, so following the links and going by address give
    // different orders.
    node(0x30000, 0x10000, SETUP_PCI, 8);
    node(0x10000, 0x50000, SETUP_EFI, 96);
    node(0x50000, 0, SETUP_INDIRECT, 24);
    EXPECT_EQ(walk_all(0x30000), (std::vector<uint64_t>{0x30000, 0x10000, 0x50000}));
    setup_data_walk walk;
    setup_data_view view;
    setup_data_walk_begin(walk, 0x30000);
    ASSERT_TRUE(setup_data_walk_next(walk, view));
    EXPECT_EQ(view.type, SETUP_PCI);
    EXPECT_EQ(view.len, 8u);
    EXPECT_EQ(uart.transmitted, "");
}

// A chain of tail nodes leading into a loop of cycle nodes; cycle is at least 1, so the chain has
// no end.
struct loop_case {
    int tail;
    int cycle;
};

class setup_data_loops : public setup_data_walk_test, public ::testing::WithParamInterface<loop_case> {};

// A chain that loops ends with one warning, after visiting each of its nodes at most a few times.
TEST_P(setup_data_loops, end_with_a_warning)
{
    const loop_case c = GetParam();
    const int total = c.tail + c.cycle;
    for (int i = 0; i < total; ++i) {
        // The last node links back to the node with index tail. With tail 3 and cycle 1 there are
        // four nodes, and the one at 0x100300 points to itself.
        const uint64_t next = i + 1 < total ? 0x100000 + 0x100 * (i + 1) : 0x100000 + 0x100 * c.tail;
        node(0x100000 + 0x100 * i, next, SETUP_PCI, 4);
    }
    const std::vector<uint64_t> seen = walk_all(0x100000);
    // The walk may go round the loop before noticing it, so the test sets bounds instead of an
    // exact count: a single self-linked node may be seen one to five times.
    EXPECT_GE(seen.size(), static_cast<size_t>(total));
    EXPECT_LE(seen.size(), static_cast<size_t>(3 * total + 2));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nsetup_data chain loops back on itself; ignoring the rest of it\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(table, setup_data_loops,
                         ::testing::Values(loop_case{0, 1}, loop_case{0, 2}, loop_case{3, 1}, loop_case{1, 7},
                                           loop_case{5, 64}, loop_case{100, 3}));

TEST_F(setup_data_walk_test, quiet_walk_stops_without_warning)
{
    node(0x40000, 0x40000, SETUP_PCI, 0);
    setup_data_walk walk;
    setup_data_view view;
    // The third argument turns the warning off; the loop still has to stop the walk.
    setup_data_walk_begin(walk, 0x40000, false);
    int n = 0;
    while (setup_data_walk_next(walk, view))
        ++n;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(uart.transmitted, "");
}

TEST_F(setup_data_walk_test, overlong_chain_stops_after_the_node_limit)
{
    // The <= writes one node more than the limit, so the walk is stopped by its count and not by
    // the end of the chain.
    for (uint32_t i = 0; i <= setup_data_max_nodes; ++i)
        node(0x200000 + 0x20ull * i, 0x200000 + 0x20ull * (i + 1), SETUP_PCI, 0);
    EXPECT_EQ(walk_all(0x200000).size(), setup_data_max_nodes);
    EXPECT_EQ(uart.transmitted, "\r\n\r\nsetup_data chain too long; ignoring the rest of it\r\n\r\n");
}

TEST_F(setup_data_walk_test, absurd_length_stops_before_the_node)
{
    node(0x60000, 0x70000, SETUP_PCI, 4);
    node(0x70000, 0, SETUP_PCI, 0xfffffff0u);
    EXPECT_EQ(walk_all(0x60000), (std::vector<uint64_t>{0x60000}));
    EXPECT_EQ(uart.transmitted,
              "\r\n\r\nsetup_data node with an absurd length; ignoring the rest of the chain\r\n\r\n");
}

TEST_F(setup_data_walk_test, node_beyond_physical_memory_is_not_read)
{
    // A 16-byte header at this address would run past the top of the 64-bit range, so the link has
    // to be refused before the node is read.
    node(0x60000, 0xfffffffffffffff8ull, SETUP_PCI, 4);
    EXPECT_EQ(walk_all(0x60000), (std::vector<uint64_t>{0x60000}));
    EXPECT_EQ(uart.transmitted,
              "\r\n\r\nsetup_data node outside physical memory; ignoring the rest of the chain\r\n\r\n");
}

// A node is read only below what the identity map can reach: the processor's physical-address width
// (CPUID 0x80000008; 36 bits without the leaf) and the canonical lower half at the paging depth. The
// arena ends at 4 GiB, so a read of any of these nodes would fail the test.
struct reach_case {
    unsigned phys_bits; // 0: no leaf 0x80000008
    bool five_levels;
    uint64_t node;
    bool readable; // the node's address lies below the limit (only low nodes are placed)
};

class setup_data_reach_test : public setup_data_walk_test, public ::testing::WithParamInterface<reach_case> {};

TEST_P(setup_data_reach_test, node_beyond_the_reach_ends_the_walk)
{
    const reach_case c = GetParam();
    if (c.phys_bits) {
        fake_cpu::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
        fake_cpu::set_cpuid(0x80000008, 0, {0x3000 | c.phys_bits, 0, 0, 0});
    }
    if (c.five_levels)
        fake_cpu::cpu().cr4 |= X86_CR4_LA57;
    node(0x60000, c.node, SETUP_PCI, 4);
    if (c.readable)
        node(c.node, 0, SETUP_PCI, 4);
    EXPECT_EQ(walk_all(0x60000),
              c.readable ? (std::vector<uint64_t>{0x60000, c.node}) : std::vector<uint64_t>{0x60000});
    EXPECT_EQ(uart.transmitted,
              c.readable ? ""
                         : "\r\n\r\nsetup_data node outside physical memory; ignoring the rest of the chain\r\n\r\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(table, setup_data_reach_test, ::testing::Values(
    reach_case{40, false, 1ull << 50, false},          // non-canonical and above the width
    reach_case{40, false, 1ull << 45, false},          // canonical, above 40 bits (a reserved-bit fault)
    reach_case{40, false, (1ull << 40) - 8, false},    // the header would cross the width
    reach_case{40, false, 0x80000000, true},
    reach_case{0, false, 1ull << 36, false},           // no leaf: 36 bits
    reach_case{52, false, 1ull << 47, false},          // 52 bits, but not canonical under 4 levels
    reach_case{52, true, (1ull << 52) - 8, false},     // 5 levels: the 52-bit width decides
    reach_case{52, true, 0xc0000000, true}));
// clang-format on

// Before the identity map exists a walk on the loaded tables reads only what they map, header and
// data.
TEST_F(setup_data_walk_test, mapped_now_reads_only_what_the_loaded_tables_map)
{
    constexpr uint64_t tables = 0x1000000;
    uint64_t* t = phys_ptr<uint64_t>(tables);
    t[0] = (tables + 0x1000) | 3;    // PML4 -> PDPT
    t[512] = (tables + 0x2000) | 3;  // first GiB -> one page directory
    t[1024] = 0 | 0x83;              // [0, 2 MiB)
    t[1025] = (tables + 0x3000) | 3; // [2 MiB, 4 MiB) in 4 KiB pages: only its first page
    t[1536] = 0x200000 | 3;
    fake_cpu::cpu().cr3 = tables;
    node(0x60000, 0x200ff0, SETUP_PCI, 0x10);
    node(0x200ff0, 0x300000, SETUP_PCI, 0x10); // header mapped, data crosses into an unmapped page
    std::vector<uint64_t> seen;
    setup_data_walk walk;
    setup_data_view view;
    setup_data_walk_begin(walk, 0x60000, false, nullptr, setup_data_reach::mapped_now);
    while (setup_data_walk_next(walk, view))
        seen.push_back(view.addr);
    EXPECT_EQ(seen, (std::vector<uint64_t>{0x60000}));
    EXPECT_TRUE(walk.broken);
    node(0x200ff0, 0, SETUP_PCI, 0);
    setup_data_walk_begin(walk, 0x60000, false, nullptr, setup_data_reach::mapped_now);
    seen.clear();
    while (setup_data_walk_next(walk, view))
        seen.push_back(view.addr);
    EXPECT_EQ(seen, (std::vector<uint64_t>{0x60000, 0x200ff0}));
    EXPECT_EQ(uart.transmitted, "");
}

// The UEFI stub's pointers are its map's business: no physical-width bound applies to them.
TEST_F(setup_data_walk_test, a_callers_map_keeps_the_whole_limit)
{
    fake_cpu::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    fake_cpu::set_cpuid(0x80000008, 0, {30, 0, 0, 0}); // 1 GiB, below the nodes
    node(0x80000000, 0x80001000, SETUP_PCI, 4);
    node(0x80001000, 0, SETUP_PCI, 4);
    EXPECT_TRUE(walk_all(0x80000000).empty()) << "the physical walk is bounded";
    uart.transmitted.clear();
    setup_data_walk walk;
    setup_data_view view;
    setup_data_walk_begin(walk, 0x80000000, false, [](uint64_t addr) { return phys_ptr<const uint8_t>(addr); });
    unsigned n = 0;
    while (setup_data_walk_next(walk, view))
        ++n;
    EXPECT_EQ(n, 2u);
}

TEST_F(setup_data_walk_test, indirect_record_is_read_only_from_indirect_nodes_long_enough)
{
    node(0x80000, 0, SETUP_INDIRECT, 24);
    // The record is the payload of the indirect node, so it begins 16 bytes after 0x80000.
    setup_indirect* rec = phys_ptr<setup_indirect>(0x80010);
    rec->type = SETUP_E820_EXT;
    rec->len = 0x5000;
    rec->addr = 0x1230000;
    setup_data_view view{0x80000, SETUP_INDIRECT, 24, 0x80010};
    setup_indirect_view out{};
    ASSERT_TRUE(setup_data_indirect(view, out));
    EXPECT_EQ(out.type, SETUP_E820_EXT);
    EXPECT_EQ(out.len, 0x5000u);
    EXPECT_EQ(out.addr, 0x1230000u);
    // 24 bytes is the shortest length accepted; one byte less must fail even though the memory
    // behind it is unchanged.
    view.len = 23;
    EXPECT_FALSE(setup_data_indirect(view, out));
    view.len = 24;
    // The length is valid again, so this refusal can only come from the type.
    view.type = SETUP_PCI;
    EXPECT_FALSE(setup_data_indirect(view, out));
}

} // namespace
