// The ioctl interface: GET_PFN, SET_MAP_SIZE and GET_MAP_SIZE, and unknown commands.
#include "tests/unit/sorkan/sorkan_fixture.h"

namespace sorkan_test {
namespace {

class sorkan_mapped : public sorkan {
protected:
    void SetUp() override
    {
        sorkan::SetUp();
        load("memsize_mb=512");
        p = admin();
        fd = open(p);
        addr = fk::sys_mmap(p, 512 * MiB, fd, 0);
        ASSERT_GT(addr, 0);
        fk::log_clear();
    }
    uint64_t pfn_at(uint64_t offset) { return fk::user_pfn(p, addr + offset); }

    fk::process* p = nullptr;
    int fd = -1;
    long addr = 0;
};

constexpr uint64_t BUF = 512 * MiB;

TEST_F(sorkan_mapped, get_pfn_reports_the_frames_behind_the_mapping)
{
    auto r = get_pfn(p, fd, 8 * PAGE, 4);
    EXPECT_EQ(r.ret, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(r.pfns[i], pfn_at((8 + i) * PAGE));
    EXPECT_EQ(fk::log_take(), log{});
}

TEST_F(sorkan_mapped, get_pfn_debug_messages)
{
    fk::dyndbg_enable("sorkan", true);
    auto r = get_pfn(p, fd, PAGE, 2);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(fk::log_take(), (log{{7, "sorkan: ioctl cmd is 3"},
                                   {7, "sorkan: offset 4096 array_size 2 pageoff 1 "},
                                   {7, "sorkan: page no 0 to copy " + std::to_string(r.pfns[0])},
                                   {7, "sorkan: page no 1 to copy " + std::to_string(r.pfns[1])}}));
}

struct pfn_case {
    const char* name;
    uint64_t offset;
    uint32_t array_size;
    long room;
    long result;
    int written; // leading elements that hold frame numbers
    log messages;
};

class sorkan_pfn : public sorkan_mapped, public ::testing::WithParamInterface<pfn_case> {};

TEST_P(sorkan_pfn, checks_and_partial_writes)
{
    const pfn_case& c = GetParam();
    auto r = get_pfn(p, fd, c.offset, c.array_size, c.room);
    EXPECT_EQ(r.ret, c.result);
    for (size_t i = 0; i < r.pfns.size(); i++) {
        if (static_cast<int>(i) < c.written)
            EXPECT_EQ(r.pfns[i], pfn_at(c.offset + i * PAGE)) << i;
        else
            EXPECT_EQ(r.pfns[i], UNTOUCHED) << i;
    }
    EXPECT_EQ(fk::log_take(), c.messages);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    table, sorkan_pfn,
    ::testing::Values(
        pfn_case{"array_size_0", 0, 0, 2, 0, 0, {}},
        pfn_case{"offset_at_end_passes_the_offset_check", BUF, 0, 1, 0, 0, {}},
        pfn_case{"offset_at_end_with_one", BUF, 1, 1, -EINVAL, 0, {{6, "sorkan: memory off bounds"}}},
        pfn_case{"runs_past_the_end", BUF - PAGE, 2, 2, -EINVAL, 1, {{6, "sorkan: memory off bounds"}}},
        pfn_case{"last_pages", BUF - 3 * PAGE, 3, 3, 0, 3, {}},
        pfn_case{"offset_past_end", BUF + PAGE, 1, 1, -EINVAL, 0, {{6, "sorkan: Invalid offset for ioctl"}}},
        pfn_case{"unaligned_offset", 100, 1, 1, -EINVAL, 0,
                 {{6, "sorkan: start offset should be multiple of PAGE_SIZE: 100"}}},
        // The count check passes; the user buffer (one page) ends first.
        pfn_case{"whole_buffer_count_passes", 0, static_cast<uint32_t>(BUF / PAGE), 510, -EFAULT, 510,
                 {{6, "sorkan: failed in copy_to_user"}}},
        pfn_case{"too_many_frames", 0, static_cast<uint32_t>(BUF / PAGE) + 1, 1, -EINVAL, 0,
                 {{6, "sorkan: Invalid size of array 131073"}}},
        pfn_case{"size_checked_before_offset", 100, 0xffffffffu, 1, -EINVAL, 0,
                 {{6, "sorkan: Invalid size of array -1"}}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The user buffer (one page) ends after 510 elements: the elements before stay written.
TEST_F(sorkan_mapped, bad_user_buffer_gives_efault_after_partial_write)
{
    auto r = get_pfn(p, fd, 0, 600, 3);
    EXPECT_EQ(r.ret, -EFAULT);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: failed in copy_to_user"}}));
    EXPECT_EQ(r.pfns[0], pfn_at(0));
    EXPECT_EQ(r.pfns[2], pfn_at(2 * PAGE));
}

TEST_F(sorkan_mapped, bad_header_pointer_gives_efault)
{
    EXPECT_EQ(fk::sys_ioctl(p, fd, 3, 0), -EFAULT);
    EXPECT_EQ(fk::sys_ioctl(p, fd, 3, 0x10), -EFAULT);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: failed in copy_from_user"}, {6, "sorkan: failed in copy_from_user"}}));
    EXPECT_EQ(fk::pages_stats().live_allocations, baseline.live_allocations + 1); // header copy freed
}

TEST_F(sorkan_mapped, header_allocation_failure)
{
    fk::fault_inject("vmalloc", 1, -ENOMEM);
    EXPECT_EQ(get_pfn(p, fd, 0, 1).ret, -ENOMEM);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: failed in allocation of memory in ioctl"}}));
}

TEST_F(sorkan_mapped, get_pfn_after_the_last_unmap)
{
    ASSERT_EQ(fk::sys_munmap(p, addr, 512 * MiB), 0);
    EXPECT_EQ(get_pfn(p, fd, 0, 1).ret, -EINVAL);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: GET_PFN requires an active mmap"}}));
}

TEST_F(sorkan, get_pfn_before_any_mmap)
{
    load();
    auto* p = admin();
    int fd = open(p);
    EXPECT_EQ(get_pfn(p, fd, 0, 1).ret, -EINVAL);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: GET_PFN requires an active mmap"}}));
}

TEST_F(sorkan, map_size_state_machine)
{
    load("memsize_mb=513");
    auto* p = admin();
    int fd = open(p);
    uint64_t mb = 0;
    EXPECT_EQ(get_size(p, fd, mb), 0);
    EXPECT_EQ(mb, 513u);
    EXPECT_EQ(set_size(p, fd, 2048), 0);
    EXPECT_EQ(get_size(p, fd, mb), 0);
    EXPECT_EQ(mb, 2048u);
    EXPECT_EQ(set_size(p, fd, 1025), -EINVAL);
    EXPECT_EQ(set_size(p, fd, 8192), -EINVAL);
    EXPECT_EQ(set_size(p, fd, 510), -EINVAL);
    EXPECT_EQ(set_size(p, fd, 1ull << 60), -EINVAL);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: map_size (logical) 2048 MiB; alloc on mmap\n"},
                                   {6, "sorkan: map_size 1074790400 is not 2M aligned"},
                                   {6, "sorkan: map_size 8589934592 must be in [512M, MAX_SIZE)"},
                                   {6, "sorkan: map_size 534773760 must be in [512M, MAX_SIZE)"},
                                   {6, "sorkan: map_size 0 must be in [512M, MAX_SIZE)"}}));
    ASSERT_GT(fk::sys_mmap(p, PAGE, fd, 0), 0);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + 2048 * MiB);
    EXPECT_EQ(set_size(p, fd, 1024), -EBUSY);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: map size locked after first mmap\n"}}));
    // The latch stays after everything is unmapped.
    exit(p);
    p = admin();
    fd = open(p);
    EXPECT_EQ(set_size(p, fd, 1024), -EBUSY);
    EXPECT_EQ(get_size(p, fd, mb), 0);
    EXPECT_EQ(mb, 2048u);
}

// GET_MAP_SIZE reports memsize_mb as it stands, not the size of the buffer already allocated.
TEST_F(sorkan, map_size_reports_the_parameter_after_the_allocation)
{
    load();
    auto* p = admin();
    int fd = open(p);
    ASSERT_GT(fk::sys_mmap(p, PAGE, fd, 0), 0);
    ASSERT_EQ(fk::module_param_write("sorkan", "memsize_mb", "1024"), 0);
    uint64_t mb = 0;
    EXPECT_EQ(get_size(p, fd, mb), 0);
    EXPECT_EQ(mb, 1024u);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + 512 * MiB);
}

// An mmap that allocated the buffer and then failed locks nothing; the buffer keeps its size.
TEST_F(sorkan, a_failed_mmap_leaves_the_size_open)
{
    load("memsize_mb=600");
    auto* p = admin();
    int fd = open(p);
    EXPECT_EQ(fk::sys_mmap(p, 601 * MiB, fd, 0), -EINVAL); // allocates, then too long
    EXPECT_EQ(set_size(p, fd, 2048), 0);
    uint64_t mb = 0;
    EXPECT_EQ(get_size(p, fd, mb), 0);
    EXPECT_EQ(mb, 2048u);
    fk::log_clear();
    EXPECT_EQ(fk::sys_mmap(p, 601 * MiB, fd, 0), -EINVAL);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: mmap wrong length size 630194176 allocatedmem 629145600 \n"}}));
    ASSERT_GT(fk::sys_mmap(p, PAGE, fd, 0), 0);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + 600 * MiB);
    EXPECT_EQ(set_size(p, fd, 1024), -EBUSY);
}

TEST_F(sorkan, size_ioctls_with_bad_pointers)
{
    load();
    auto* p = admin();
    int fd = open(p);
    EXPECT_EQ(fk::sys_ioctl(p, fd, 4, 8), -EFAULT);
    EXPECT_EQ(fk::sys_ioctl(p, fd, 5, 8), -EFAULT);
    EXPECT_EQ(fk::log_take(),
              (log{{6, "sorkan: failed in copy_from_user"}, {6, "sorkan: failed in copy_to_user (GET_MAP_SIZE)"}}));
}

TEST_F(sorkan, unknown_commands)
{
    load();
    auto* p = admin();
    int fd = open(p);
    fk::dyndbg_enable("sorkan", true);
    for (unsigned int cmd : {0u, 1u, 2u, 6u, 0x40086b03u}) {
        EXPECT_EQ(fk::sys_ioctl(p, fd, cmd, 0), -EINVAL) << cmd;
        EXPECT_EQ(fk::log_take(), (log{{7, "sorkan: ioctl cmd is " + std::to_string(static_cast<int>(cmd))},
                                       {7, "sorkan : Unhandled IOCTL command"}}));
    }
}

TEST_F(sorkan, no_compat_entry_for_32_bit_callers)
{
    load();
    auto* p = admin();
    int fd = open(p);
    unsigned long arg = fk::user_alloc(p, 8);
    EXPECT_EQ(fk::sys_ioctl32(p, fd, GET_MAP_SIZE, arg), -ENOTTY);
    EXPECT_EQ(fk::log_take(), log{});
}

} // namespace
} // namespace sorkan_test
