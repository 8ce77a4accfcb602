#include <vector>

#include "decompressor/setup_data_walk.h"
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
    static void node(uint64_t at, uint64_t next, uint32_t type, uint32_t len)
    {
        setup_data* n = phys_ptr<setup_data>(at);
        n->next = next;
        n->type = type;
        n->len = len;
    }
    static std::vector<uint64_t> walk_all(uint64_t head)
    {
        std::vector<uint64_t> seen;
        setup_data_walk walk;
        setup_data_view view;
        setup_data_walk_begin(walk, head);
        while (setup_data_walk_next(walk, view)) {
            seen.push_back(view.addr);
            EXPECT_EQ(view.data, view.addr + 16);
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
        const uint64_t next = i + 1 < total ? 0x100000 + 0x100 * (i + 1) : 0x100000 + 0x100 * c.tail;
        node(0x100000 + 0x100 * i, next, SETUP_PCI, 4);
    }
    const std::vector<uint64_t> seen = walk_all(0x100000);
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
    setup_data_walk_begin(walk, 0x40000, false);
    int n = 0;
    while (setup_data_walk_next(walk, view))
        ++n;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(uart.transmitted, "");
}

TEST_F(setup_data_walk_test, overlong_chain_stops_after_the_node_limit)
{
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
    node(0x60000, 0xfffffffffffffff8ull, SETUP_PCI, 4);
    EXPECT_EQ(walk_all(0x60000), (std::vector<uint64_t>{0x60000}));
    EXPECT_EQ(uart.transmitted,
              "\r\n\r\nsetup_data node outside physical memory; ignoring the rest of the chain\r\n\r\n");
}

TEST_F(setup_data_walk_test, indirect_record_is_read_only_from_indirect_nodes_long_enough)
{
    node(0x80000, 0, SETUP_INDIRECT, 24);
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
    view.len = 23;
    EXPECT_FALSE(setup_data_indirect(view, out));
    view.len = 24;
    view.type = SETUP_PCI;
    EXPECT_FALSE(setup_data_indirect(view, out));
}

} // namespace
