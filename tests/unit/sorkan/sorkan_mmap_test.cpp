// open, mmap and the mapping accounting, as processes drive them.
#include <set>

#include "tests/unit/sorkan/sorkan_fixture.h"

namespace sorkan_test {
namespace {

TEST_F(sorkan, open_without_cap_sys_admin_is_refused)
{
    load();
    auto* root = admin();
    int fd = open(root);
    fk::dyndbg_enable("sorkan", true);
    auto* user = spawn(fk::CAPS_ALL & ~CAP_SYS_ADMIN_BIT);
    EXPECT_EQ(fk::sys_open(user, "/dev/sorkan"), -EACCES);
    EXPECT_EQ(fk::log_take(), log{}); // no message, no count change
    fk::sys_close(root, fd);
    EXPECT_EQ(fk::log_take(), (log{{7, "sorkan: refcount 0 Device successfully closed\n"}}));
    EXPECT_EQ(fk::module_refs("sorkan"), 0);
}

TEST_F(sorkan, open_and_close_count_files)
{
    load();
    fk::dyndbg_enable("sorkan", true);
    auto* p = admin();
    int a = open(p), b = open(p);
    fk::sys_close(p, a);
    fk::sys_close(p, b);
    EXPECT_EQ(fk::log_take(), (log{{7, "sorkan: refcount:1 Device opened\n"},
                                   {7, "sorkan: refcount:2 Device opened\n"},
                                   {7, "sorkan: refcount 1 Device successfully closed\n"},
                                   {7, "sorkan: refcount 0 Device successfully closed\n"}}));
}

TEST_F(sorkan, debug_messages_are_silent_until_enabled)
{
    load();
    auto* p = admin();
    int fd = open(p);
    ASSERT_GT(fk::sys_mmap(p, PAGE, fd, 0), 0);
    EXPECT_EQ(fk::sys_ioctl(p, fd, 7, 0), -EINVAL);
    EXPECT_EQ(fk::log_take(), log{});
}

TEST_F(sorkan, mappings_at_several_offsets_share_frames)
{
    load("memsize_mb=512");
    auto* p = admin();
    int fd = open(p);
    long a = fk::sys_mmap(p, 8 * PAGE, fd, 0);
    long b = fk::sys_mmap(p, 4 * PAGE, fd, 3);
    long c = fk::sys_mmap(p, 8 * PAGE, fd, 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    for (unsigned long k = 0; k < 4; k++)
        EXPECT_EQ(fk::user_pfn(p, b + k * PAGE), fk::user_pfn(p, a + (3 + k) * PAGE));
    for (unsigned long k = 0; k < 8; k++)
        EXPECT_EQ(fk::user_pfn(p, c + k * PAGE), fk::user_pfn(p, a + k * PAGE));
    // Frames are scattered: the buffer is not physically contiguous.
    EXPECT_NE(fk::user_pfn(p, a + PAGE), fk::user_pfn(p, a) + 1);
    const char text[] = "written through b";
    ASSERT_TRUE(fk::user_write(p, b + PAGE + 100, text, sizeof(text)));
    char back[sizeof(text)] = {};
    ASSERT_TRUE(fk::user_read(p, a + 4 * PAGE + 100, back, sizeof(back)));
    EXPECT_STREQ(back, text);
    // Another process sees the same buffer.
    auto* q = admin();
    int qfd = open(q);
    long d = fk::sys_mmap(q, PAGE, qfd, 4);
    ASSERT_GT(d, 0);
    memset(back, 0, sizeof(back));
    ASSERT_TRUE(fk::user_read(q, d + 100, back, sizeof(back)));
    EXPECT_STREQ(back, text);
}

TEST_F(sorkan, buffer_is_allocated_once_at_first_mmap_and_zeroed)
{
    load("memsize_mb=512");
    auto* p = admin();
    int fd = open(p);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes);
    long a = fk::sys_mmap(p, 16 * PAGE, fd, 0);
    ASSERT_GT(a, 0);
    EXPECT_EQ(fk::pages_stats().live_allocations, baseline.live_allocations + 1);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + 512 * MiB);
    ASSERT_GT(fk::sys_mmap(p, 16 * PAGE, fd, 100), 0);
    EXPECT_EQ(fk::pages_stats().live_allocations, baseline.live_allocations + 1);
    std::vector<uint8_t> page(PAGE, 0xff);
    for (unsigned long k : {0ul, 1ul, 15ul}) {
        ASSERT_TRUE(fk::user_read(p, a + k * PAGE, page.data(), PAGE));
        EXPECT_EQ(std::count(page.begin(), page.end(), 0), static_cast<long>(PAGE)) << "page " << k;
    }
}

struct mmap_case {
    const char* name;
    unsigned long length;
    unsigned long pgoff;
    long result;
    log messages;
};

class sorkan_mmap : public sorkan, public ::testing::WithParamInterface<mmap_case> {};

TEST_P(sorkan_mmap, refuses_windows_outside_the_buffer)
{
    const mmap_case& c = GetParam();
    load("memsize_mb=512");
    auto* p = admin();
    int fd = open(p);
    long ret = fk::sys_mmap(p, c.length, fd, c.pgoff);
    if (c.result > 0) {
        EXPECT_GT(ret, 0);
    } else {
        EXPECT_EQ(ret, c.result);
        EXPECT_EQ(fk::process_mappings(p), 0u);
    }
    EXPECT_EQ(fk::log_take(), c.messages);
    // A failed mmap leaves the count alone: GET_PFN still sees no mapping.
    if (c.result < 0) {
        EXPECT_EQ(get_pfn(p, fd, 0, 1).ret, -EINVAL);
    }
}

// 512 MiB in 4096-byte pages makes 131072 pages, so 131071 is the last valid page offset.
constexpr unsigned long BUF = 512 * MiB, PAGES = BUF / PAGE;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    windows, sorkan_mmap,
    ::testing::Values(
        mmap_case{"whole", BUF, 0, 1, {}},
        mmap_case{"last_page", PAGE, PAGES - 1, 1, {}},
        mmap_case{"unaligned_length_rounds_up", PAGE + 1, 0, 1, {}},
        mmap_case{"too_long", BUF + PAGE, 0, -EINVAL,
                  {{6, "sorkan: mmap wrong length size 536875008 allocatedmem 536870912 \n"}}},
        mmap_case{"past_end", 2 * PAGE, PAGES - 1, -EINVAL, {{6, "sorkan: memory off bounds"}}},
        mmap_case{"at_end", PAGE, PAGES, -EINVAL, {{6, "sorkan: memory off bounds"}}},
        // pgoff * 4096 wraps to 0: must not map the buffer's start.
        mmap_case{"wrapping_offset", PAGE, 1ul << 52, -EINVAL, {{6, "sorkan: memory off bounds"}}},
        mmap_case{"wrapping_offset_plus_one", PAGE, (1ul << 52) + 1, -EINVAL,
                  {{6, "sorkan: memory off bounds"}}},
        mmap_case{"largest_offset", PAGE, ~0ul, -EINVAL, {{6, "sorkan: memory off bounds"}}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(sorkan, failed_remap_is_returned_and_counts_nothing)
{
    load();
    auto* p = admin();
    int fd = open(p);
    fk::fault_inject("remap_pfn_range", 3, -ENOMEM);
    EXPECT_EQ(fk::sys_mmap(p, 4 * PAGE, fd, 0), -ENOMEM);
    EXPECT_EQ(fk::process_mappings(p), 0u);
    EXPECT_EQ(get_pfn(p, fd, 0, 1).ret, -EINVAL);
    EXPECT_EQ(fk::log_take().back(), (fk::log_line{6, "sorkan: GET_PFN requires an active mmap"}));
}

TEST_F(sorkan, failed_allocation_is_reported)
{
    load("memsize_mb=1000");
    auto* p = admin();
    int fd = open(p);
    fk::fault_inject("vmalloc", 1, -ENOMEM);
    EXPECT_EQ(fk::sys_mmap(p, PAGE, fd, 0), -ENOMEM);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: vmalloc failed for 1048576000 bytes\n"},
                                   {6, "sorkan: ensure shmem failed in mmap (-12)\n"}}));
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes);
    EXPECT_GT(fk::sys_mmap(p, PAGE, fd, 0), 0); // the next mmap allocates
}

TEST_F(sorkan, lazy_allocation_checks_the_size_it_allocates)
{
    load("memsize_mb=512");
    auto* p = admin();
    int fd = open(p);
    ASSERT_EQ(fk::module_param_write("sorkan", "memsize_mb", "8192"), 0);
    EXPECT_EQ(fk::sys_mmap(p, PAGE, fd, 0), -EINVAL);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: invalid memsize_mb 8192 for lazy alloc\n"},
                                   {6, "sorkan: ensure shmem failed in mmap (-22)\n"}}));
    ASSERT_EQ(fk::module_param_write("sorkan", "memsize_mb", "777"), 0);
    ASSERT_GT(fk::sys_mmap(p, PAGE, fd, 0), 0);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + 777 * MiB);
}

// munmap in the middle of a mapping splits it: the count follows the mappings, not the calls.
TEST_F(sorkan, split_and_fork_keep_the_mapping_count)
{
    load();
    auto* p = admin();
    int fd = open(p);
    long a = fk::sys_mmap(p, 8 * PAGE, fd, 0);
    ASSERT_GT(a, 0);
    ASSERT_EQ(fk::sys_munmap(p, a + 2 * PAGE, 2 * PAGE), 0); // [0,2) and [4,8) remain
    EXPECT_EQ(fk::process_mappings(p), 2u);
    EXPECT_EQ(fk::user_pfn(p, a + 2 * PAGE), 0u);
    auto reply = get_pfn(p, fd, 5 * PAGE, 1);
    EXPECT_EQ(reply.ret, 0);
    EXPECT_EQ(reply.pfns[0], fk::user_pfn(p, a + 5 * PAGE));
    auto* child = fork(p);
    ASSERT_EQ(fk::sys_munmap(p, a, 8 * PAGE), 0);
    // The child's copies still count.
    EXPECT_EQ(get_pfn(p, fd, 0, 1).ret, 0);
    EXPECT_EQ(fk::user_pfn(child, a + 5 * PAGE), reply.pfns[0]);
    exit(child);
    EXPECT_EQ(get_pfn(p, fd, 0, 1).ret, -EINVAL);
}

} // namespace
} // namespace sorkan_test
