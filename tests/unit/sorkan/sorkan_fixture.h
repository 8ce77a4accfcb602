// Drives the sorkan module as a user process would: load, open /dev/sorkan, mmap, ioctl.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/fakes/kernel/fake_kernel.h"

namespace sorkan_test {

// The fixture records the fake kernel's counters, lets a test load the module and act through fake
// processes, then ends those processes, unloads the module and compares the counters. The helpers
// copy ioctl arguments through user memory of the calling process, as a real caller would.
// Processes made by admin, spawn and fork are kept in procs, so a test need not clean up.
constexpr unsigned int GET_PFN = 3, SET_MAP_SIZE = 4, GET_MAP_SIZE = 5;
constexpr unsigned long PAGE = 4096, MiB = 1ul << 20;
constexpr uint64_t CAP_SYS_ADMIN_BIT = 1ull << 21;
// Eight of the 0xee bytes that get_pfn fills its buffer with; an element still holding this was
// not written.
constexpr uint64_t UNTOUCHED = 0xeeeeeeeeeeeeeeeeull;

using log = std::vector<fk::log_line>;

struct pfn_reply {
    long ret;
    std::vector<uint64_t> pfns; // what the user buffer holds afterwards
};

class sorkan : public ::testing::Test {
protected:
    void SetUp() override
    {
        fk::fault_clear();
        fk::log_clear();
        baseline = fk::pages_stats();
        bad_calls = fk::bad_calls();
    }

    void TearDown() override
    {
        for (auto* p : procs)
            fk::process_exit(p);
        procs.clear();
        if (fk::module_loaded("sorkan")) {
            EXPECT_EQ(fk::module_unload("sorkan"), 0);
        }
        fk::fault_clear();
        EXPECT_EQ(fk::chrdev_regions(), 0u);
        EXPECT_EQ(fk::device_classes(), 0u);
        EXPECT_EQ(fk::devices(), 0u);
        EXPECT_EQ(fk::bad_calls(), bad_calls);
        auto now = fk::pages_stats();
        if (!leak_expected) {
            EXPECT_EQ(now.live_allocations, baseline.live_allocations);
            EXPECT_EQ(now.live_bytes, baseline.live_bytes);
        }
        EXPECT_EQ(now.bad_frees, baseline.bad_frees);
        EXPECT_EQ(now.bad_lookups, baseline.bad_lookups);
        EXPECT_EQ(now.stale_access, baseline.stale_access);
    }

    void load(const char* args = "memsize_mb=512")
    {
        ASSERT_EQ(fk::module_load("sorkan", args), 0);
        fk::log_clear();
    }

    fk::process* admin() { return spawn(fk::CAPS_ALL); }
    fk::process* spawn(uint64_t caps)
    {
        procs.push_back(fk::process_create(caps));
        return procs.back();
    }
    fk::process* fork(fk::process* p)
    {
        procs.push_back(fk::process_fork(p));
        return procs.back();
    }
    void exit(fk::process* p)
    {
        fk::process_exit(p);
        std::erase(procs, p);
    }

    int open(fk::process* p)
    {
        int fd = fk::sys_open(p, "/dev/sorkan");
        EXPECT_GE(fd, 0);
        return fd;
    }

    long set_size(fk::process* p, int fd, uint64_t mb)
    {
        unsigned long arg = fk::user_alloc(p, 8);
        fk::user_write(p, arg, &mb, 8);
        return fk::sys_ioctl(p, fd, SET_MAP_SIZE, arg);
    }

    long get_size(fk::process* p, int fd, uint64_t& mb)
    {
        unsigned long arg = fk::user_alloc(p, 8);
        long ret = fk::sys_ioctl(p, fd, GET_MAP_SIZE, arg);
        fk::user_read(p, arg, &mb, 8);
        return ret;
    }

    // GET_PFN with room for `room` elements (default: array_size), pre-filled with UNTOUCHED.
    pfn_reply get_pfn(fk::process* p, int fd, uint64_t offset, uint32_t array_size, long room = -1)
    {
        size_t n = room < 0 ? array_size : room;
        std::vector<uint8_t> buf(12 + 8 * n, 0xee);
        memcpy(buf.data(), &offset, 8);
        memcpy(buf.data() + 8, &array_size, 4);
        unsigned long arg = fk::user_alloc(p, buf.size());
        fk::user_write(p, arg, buf.data(), buf.size());
        pfn_reply r{fk::sys_ioctl(p, fd, GET_PFN, arg), std::vector<uint64_t>(n)};
        fk::user_read(p, arg + 12, r.pfns.data(), 8 * n);
        return r;
    }

    std::vector<fk::process*> procs;
    fk::page_stats baseline{};
    uint64_t bad_calls = 0;
    bool leak_expected = false;
};

} // namespace sorkan_test
