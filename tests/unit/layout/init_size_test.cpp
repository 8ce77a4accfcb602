#include <gtest/gtest.h>

#include "tools/mkbootimage/layout.h"

namespace {

struct init_case {
    const char* name;
    uint64_t payload_begin, payload_end, bss_start, end; // offsets in the protected-mode part
    uint64_t decompressed, memory, gap;
};

// Shapes of real builds: the bundled kernel, an incompressible ~50 MB kernel (the output never
// gets ahead of the input), an all-zero one (the output runs ahead by almost all of it), and a
// tiny kernel inside a large decompressor.
const init_case cases[] = {
    {"typical", 0x2cc, 0x2cc + 0xdc33fd, 0xe00000, 0xe25000, 0x372bad8, 0x2c30000, 0x2a00000},
    {"incompressible", 0x2cc, 0x2cc + 0x3210000, 0x3230000, 0x3260000, 0x3200000, 0x3200000, 0x9000},
    {"all_zero", 0x2cc, 0x2cc + 0x31000, 0x60000, 0x90000, 0x3200000, 0x3200000, 0x31f0000},
    {"tiny_kernel", 0x2cc, 0x2cc + 0x1000, 0x400000, 0x440000, 0x3000, 0x5000, 0x2000},
};

class init_size_rule : public testing::TestWithParam<init_case> {};

bool holds(const init_case& c, uint64_t init_size)
{
    const int64_t t = int64_t(init_size) - int64_t(c.end); // copy's distance above the output
    const uint64_t needed = reserved_output_size(c.decompressed, c.memory);
    return t >= 0 && t + int64_t(c.bss_start) >= int64_t(needed) &&
           t + int64_t(c.payload_begin) + 10 >= int64_t(c.gap + 0x10000) &&
           t + int64_t(c.payload_end) >= int64_t(c.decompressed);
}

TEST_P(init_size_rule, keeps_unread_input_code_and_stack_clear_and_is_tight)
{
    const init_case& c = GetParam();
    pm_symbols sym{};
    sym.payload_begin = c.payload_begin;
    sym.payload_end = c.payload_end;
    sym.bss_start = c.bss_start;
    sym.end = c.end;
    layout_input in;
    in.decompressed_image_length = c.decompressed;
    in.kernel_memory_size = c.memory;
    in.inplace_gap = c.gap;
    const uint64_t init_size = choose_init_size(sym, in);
    EXPECT_EQ(init_size % 0x1000, 0u);
    EXPECT_TRUE(holds(c, init_size));
    EXPECT_GE(init_size, reserved_output_size(c.decompressed, c.memory));
    if (init_size > c.end) {
        EXPECT_FALSE(holds(c, init_size - 0x1000));
    }
}

INSTANTIATE_TEST_SUITE_P(layout, init_size_rule, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<init_case>& info) { return info.param.name; });

TEST(layout, reserved_output_size_rounds_the_larger_size_up_to_2mib)
{
    EXPECT_EQ(reserved_output_size(0x372bad8, 0x2c30000), 0x3800000u);
    EXPECT_EQ(reserved_output_size(0x200000, 0x100), 0x200000u);
    EXPECT_EQ(reserved_output_size(0x1000, 0x200001), 0x400000u);
}

} // namespace
