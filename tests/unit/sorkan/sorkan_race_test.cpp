// Concurrency with real threads, under ThreadSanitizer: every access to the module's state is
// checked for races, and the lock order (memory-map lock, then the module's lock) for inversions.
#include <atomic>
#include <barrier>
#include <random>
#include <thread>

#include "tests/unit/sorkan/sorkan_fixture.h"

namespace sorkan_test {
namespace {

// Runs real threads against the module in two ways: a simultaneous first mmap, which must produce
// a single buffer, and a long random mix of calls, after which the counts must be back at zero.
// Threads keep their own descriptors, addresses and forked children, so the state they contend for
// lies in the fake kernel and the module. Final checks run after the joins, and in the mixed test
// after every process has exited.
constexpr int THREADS = 8;

TEST_F(sorkan, racing_first_mmaps_allocate_once)
{
    load("memsize_mb=512");
    std::vector<fk::process*> ps;
    std::vector<int> fds;
    for (int i = 0; i < THREADS; i++) {
        ps.push_back(admin());
        fds.push_back(open(ps.back()));
    }
    std::barrier start(THREADS);
    std::vector<long> addrs(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            addrs[i] = fk::sys_mmap(ps[i], 4 * PAGE, fds[i], i);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(fk::pages_stats().live_allocations, baseline.live_allocations + 1);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + 512 * MiB);
    for (int i = 0; i < THREADS; i++) {
        ASSERT_GT(addrs[i], 0);
        // Mapping i starts at buffer page i: all saw the one buffer.
        EXPECT_EQ(fk::user_pfn(ps[i], addrs[i]), get_pfn(ps[0], fds[0], i * PAGE, 1).pfns[0]);
    }
}

// Each thread plays a process (sometimes two threads share one) through a random mix of calls.
void churn(sorkan& t, fk::process* p, unsigned seed, int rounds, std::vector<fk::process*>& spawned)
{
    std::mt19937 rng(seed);
    std::vector<int> fds;
    std::vector<long> maps;
    for (int r = 0; r < rounds; r++) {
        switch (rng() % 9) {
        case 0:
        case 1: {
            int fd = fk::sys_open(p, "/dev/sorkan");
            if (fd >= 0)
                fds.push_back(fd);
            break;
        }
        case 2:
        case 3:
            if (!fds.empty()) {
                long a = fk::sys_mmap(p, (1 + rng() % 4) * PAGE, fds[rng() % fds.size()], rng() % 64);
                if (a > 0)
                    maps.push_back(a);
            }
            break;
        case 4:
            if (!fds.empty()) {
                std::vector<uint8_t> buf(12 + 8 * 4);
                uint64_t offset = (rng() % 16) * PAGE;
                uint32_t n = 4;
                memcpy(buf.data(), &offset, 8);
                memcpy(buf.data() + 8, &n, 4);
                unsigned long arg = fk::user_alloc(p, buf.size());
                fk::user_write(p, arg, buf.data(), buf.size());
                fk::sys_ioctl(p, fds[rng() % fds.size()], GET_PFN, arg);
            }
            break;
        case 5:
            if (!maps.empty()) {
                size_t i = rng() % maps.size();
                fk::sys_munmap(p, maps[i] + (rng() % 2) * PAGE, PAGE); // may split
                if (rng() % 2) {
                    fk::sys_munmap(p, maps[i], 4 * PAGE);
                    maps.erase(maps.begin() + i);
                }
            }
            break;
        case 6:
            if (rng() % 4 == 0)
                spawned.push_back(fk::process_fork(p));
            else
                fk::process_exit(fk::process_fork(p));
            break;
        case 7:
            if (!fds.empty()) {
                size_t i = rng() % fds.size();
                fk::sys_close(p, fds[i]);
                fds.erase(fds.begin() + i);
            }
            break;
        case 8:
            if (!fds.empty()) {
                uint64_t mb = 512 + 2 * (rng() % 256);
                unsigned long arg = fk::user_alloc(p, 8);
                fk::user_write(p, arg, &mb, 8);
                fk::sys_ioctl(p, fds[rng() % fds.size()], rng() % 2 ? SET_MAP_SIZE : GET_MAP_SIZE, arg);
                if (rng() % 8 == 0)
                    fk::module_param_write("sorkan", "memsize_mb", std::to_string(mb));
            }
            break;
        }
    }
    (void)t;
}

TEST_F(sorkan, mixed_load_ends_with_every_count_at_zero)
{
    load("memsize_mb=512");
    fk::dyndbg_enable("sorkan", true); // the debug messages read the counts too
    std::vector<fk::process*> ps;
    for (int i = 0; i < THREADS / 2; i++)
        ps.push_back(fk::process_create(fk::CAPS_ALL));
    std::vector<std::vector<fk::process*>> spawned(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&, i] { churn(*this, ps[i / 2], 1000 + i, 300, spawned[i]); });
    for (auto& t : threads)
        t.join();
    for (auto& list : spawned)
        for (auto* c : list)
            fk::process_exit(c);
    for (auto* p : ps)
        fk::process_exit(p);
    EXPECT_EQ(fk::module_refs("sorkan"), 0);
    auto* p = admin();
    int fd = open(p);
    fk::log_clear();
    EXPECT_EQ(get_pfn(p, fd, 0, 1).ret, -EINVAL); // no mapping is left
    bool no_mapping = false;
    for (auto& l : fk::log_take())
        no_mapping |= l.text == "sorkan: GET_PFN requires an active mmap";
    EXPECT_TRUE(no_mapping);
    exit(p);
    EXPECT_EQ(fk::module_unload("sorkan"), 0);
    std::vector<fk::log_line> lines;
    for (auto& l : fk::log_take())
        if (l.level != 7)
            lines.push_back(l);
    EXPECT_EQ(lines, (log{{6, "sorkan: unregistering refcount 0"}, {6, "sorkan: unregistered!"}}));
}

} // namespace
} // namespace sorkan_test
