// Per-CPU counting with real threads (run under ThreadSanitizer too): CPUs transmitting at once,
// a reader summing, and unload while packets are in flight.
#include <atomic>
#include <thread>

#include "tests/unit/dummy/dummy_fixture.h"

namespace dummy_test {
namespace {

// Sends from several threads, one per fake CPU, and checks that the per-CPU counters add up
// exactly and that unloading under traffic leaves no device behind. A cpu_scope in each thread
// decides which CPU's record its packets are booked to. Final totals are read after the threads
// have been joined, so nothing is still moving then.
constexpr int CPUS = 8;
constexpr int PER_CPU = 2000;

TEST_F(dummy, eight_cpus_and_a_reader_count_exactly)
{
    load();
    net_device* d = dev("dummy0");
    ASSERT_EQ(fk::dev_open(d), 0);
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::thread reader([&] {
        uint64_t last_packets = 0, last_bytes = 0;
        while (!done.load()) {
            rtnl_link_stats64 s = fk::dev_get_stats(d);
            // The sums are taken while the writers run, so they may lag behind, but neither may
            // ever shrink.
            if (s.tx_packets < last_packets || s.tx_bytes < last_bytes)
                backwards++;
            last_packets = s.tx_packets;
            last_bytes = s.tx_bytes;
        }
    });
    std::vector<std::thread> cpus;
    for (int c = 0; c < CPUS; c++) {
        cpus.emplace_back([c] {
            fk::cpu_scope cpu(c);
            // The packet size tells the CPUs apart: 100 bytes on CPU 0 up to 107 on CPU 7, so
            // bytes booked to the wrong record fail the per-CPU check.
            for (int i = 0; i < PER_CPU; i++)
                fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(100 + c, {}));
        });
    }
    for (auto& t : cpus)
        t.join();
    // The reader loops until it sees this flag, so it must be set before the join.
    done = true;
    reader.join();
    EXPECT_EQ(backwards.load(), 0);
    rtnl_link_stats64 s = fk::dev_get_stats(d);
    EXPECT_EQ(s.tx_packets, uint64_t(CPUS) * PER_CPU);
    uint64_t bytes = 0;
    for (int c = 0; c < CPUS; c++) {
        bytes += uint64_t(100 + c) * PER_CPU;
        EXPECT_EQ(u64_stats_read(&fk::dev_cpu_stats(d, c)->packets), uint64_t(PER_CPU)) << c;
        EXPECT_EQ(u64_stats_read(&fk::dev_cpu_stats(d, c)->bytes), uint64_t(100 + c) * PER_CPU) << c;
    }
    EXPECT_EQ(s.tx_bytes, bytes);
}

TEST_F(dummy, unload_while_packets_are_in_flight)
{
    load("numdummies=2");
    net* other = space();
    ASSERT_EQ(fk::rtnl_newlink(other, "dummy", {ifname("late0")}), 0);
    for (auto [ns, name] : {std::pair{fk::init_net(), "dummy0"}, {fk::init_net(), "dummy1"}, {other, "late0"}})
        ASSERT_EQ(fk::dev_open(fk::netdev_get(ns, name)), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> cpus;
    for (int c = 0; c < CPUS; c++) {
        cpus.emplace_back([&, c] {
            fk::cpu_scope cpu(c);
            const char* targets[] = {"dummy0", "dummy1", "late0"};
            // Runs until stop is set, but for no fewer than 200 rounds, so a thread that starts
            // late still sends.
            for (int i = 0; !stop.load() || i < 200; i++) {
                net* ns = i % 3 == 2 ? other : fk::init_net();
                if (fk::dev_queue_xmit(ns, targets[i % 3], fk::skb_create(60, {100})) == NETDEV_TX_OK)
                    sent++;
                if (i > 100000)
                    break;
            }
        });
    }
    // Waits for 500 accepted packets so that the unload meets running transmitters; stop is set
    // only after the unload has returned.
    while (sent.load() < 500)
        std::this_thread::yield();
    EXPECT_EQ(fk::module_unload("dummy"), 0);
    stop = true;
    for (auto& t : cpus)
        t.join();
    EXPECT_EQ(fk::netdev_count(), 0u);
    // TearDown: every packet was consumed or dropped by the core, none lost or freed twice.
}

} // namespace
} // namespace dummy_test
