// The largest buffer, 8191 MiB, end to end. The fake's frames are backed only when touched, so
// the test touches a few pages; offsets and frame numbers exceed 32 bits.
#include "tests/unit/sorkan/sorkan_fixture.h"

namespace sorkan_test {
namespace {

constexpr uint64_t BUF = 8191ull * MiB, PAGES = BUF / PAGE;

TEST_F(sorkan, largest_buffer_end_to_end)
{
    load("memsize_mb=8191");
    auto* p = admin();
    int fd = open(p);
    long whole = fk::sys_mmap(p, BUF, fd, 0);
    ASSERT_GT(whole, 0);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + BUF);
    // A second mapping of the last two pages, at a file offset beyond 4 GiB.
    long tail = fk::sys_mmap(p, 2 * PAGE, fd, PAGES - 2);
    ASSERT_GT(tail, 0);
    EXPECT_EQ(fk::sys_mmap(p, 2 * PAGE, fd, PAGES - 1), -EINVAL);

    auto r = get_pfn(p, fd, BUF - 2 * PAGE, 2);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.pfns[0], fk::user_pfn(p, whole + BUF - 2 * PAGE));
    EXPECT_EQ(r.pfns[1], fk::user_pfn(p, whole + BUF - PAGE));
    EXPECT_EQ(r.pfns[0], fk::user_pfn(p, tail));
    EXPECT_EQ(r.pfns[1], fk::user_pfn(p, tail + PAGE));
    EXPECT_NE(r.pfns[0], r.pfns[1]);
    EXPECT_GT(r.pfns[1] << 12, 1ull << 32); // physical addresses above 4 GiB

    // Past the end: one frame written, then off bounds.
    auto over = get_pfn(p, fd, BUF - PAGE, 2);
    EXPECT_EQ(over.ret, -EINVAL);
    EXPECT_EQ(over.pfns[0], r.pfns[1]);
    EXPECT_EQ(over.pfns[1], UNTOUCHED);

    // An offset above 4 GiB in the middle.
    auto mid = get_pfn(p, fd, 5ull << 30, 1);
    ASSERT_EQ(mid.ret, 0);
    EXPECT_EQ(mid.pfns[0], fk::user_pfn(p, whole + (5ull << 30)));

    const uint64_t marker = 0x8191'0000'cafe'f00dull;
    ASSERT_TRUE(fk::user_write(p, tail + PAGE + PAGE - 8, &marker, 8));
    uint64_t back = 0;
    ASSERT_TRUE(fk::user_read(p, whole + BUF - 8, &back, 8));
    EXPECT_EQ(back, marker);
    ASSERT_TRUE(fk::user_read(p, whole, &back, 8));
    EXPECT_EQ(back, 0u);

    exit(p);
    fk::log_clear();
    EXPECT_EQ(fk::module_unload("sorkan"), 0);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes);
}

TEST_F(sorkan, largest_size_through_set_map_size)
{
    load();
    auto* p = admin();
    int fd = open(p);
    EXPECT_EQ(set_size(p, fd, 8190), 0);
    EXPECT_EQ(set_size(p, fd, 8191), -EINVAL); // odd: not 2 MiB aligned
    uint64_t mb = 0;
    EXPECT_EQ(get_size(p, fd, mb), 0);
    EXPECT_EQ(mb, 8190u);
    ASSERT_GT(fk::sys_mmap(p, PAGE, fd, 8190 * MiB / PAGE - 1), 0);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + 8190 * MiB);
}

} // namespace
} // namespace sorkan_test
