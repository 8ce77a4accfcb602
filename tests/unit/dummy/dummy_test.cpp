// Loading, device properties, link validation, transmit and unload of the dummy module.
#include <cstring>

#include "tests/unit/dummy/dummy_fixture.h"

namespace dummy_test {
namespace {

// Loads the module with various parameters and injected faults, then checks the devices it
// creates, the links user space may add, the transmit counters and the cleanup on unload. The
// plain dummy fixture leaves loading to the test, while dummy_up starts with dummy0 open and the
// packet counters sampled. Tables drive the load failures and the address checks. What a test
// leaves behind is caught by the fixture's TearDown, so many tests end without a cleanup of their
// own.
TEST_F(dummy, numdummies_zero_registers_only_the_kind)
{
    load("numdummies=0");
    EXPECT_EQ(fk::link_kinds(), 1u);
    EXPECT_EQ(fk::netdev_names(fk::init_net()), names{});
}

TEST_F(dummy, default_creates_one_device)
{
    load();
    EXPECT_EQ(fk::netdev_names(fk::init_net()), names{"dummy0"});
}

TEST_F(dummy, three_devices_take_the_lowest_free_numbers)
{
    ASSERT_EQ(fk::rtnl_newlink(fk::init_net(), "dummy", {}), -EOPNOTSUPP); // no kind yet
    load("numdummies=3");
    EXPECT_EQ(fk::netdev_names(fk::init_net()), (names{"dummy0", "dummy1", "dummy2"}));
    ASSERT_EQ(fk::rtnl_dellink(fk::init_net(), "dummy1"), 0);
    ASSERT_EQ(fk::rtnl_newlink(fk::init_net(), "dummy", {}), 0);
    // Deleting dummy1 freed its number, and the next unnamed link takes it again. It is listed
    // last because the names come in order of registration, not of number.
    EXPECT_EQ(fk::netdev_names(fk::init_net()), (names{"dummy0", "dummy2", "dummy1"}));
}

TEST_F(dummy, load_offers_to_yield_after_each_device)
{
    // Drops what was recorded before the load, so the next take shows this load alone: three
    // devices, three entries.
    fk::resched_take();
    load("numdummies=3");
    EXPECT_EQ(fk::resched_take(), (std::vector<size_t>{1, 2, 3}));
    EXPECT_EQ(fk::module_unload("dummy"), 0);
    load("numdummies=0");
    // Neither the unload nor a load that creates no device adds an entry.
    EXPECT_EQ(fk::resched_take(), std::vector<size_t>{});
}

TEST_F(dummy, numdummies_is_a_load_line_parameter_only)
{
    load("numdummies=2");
    std::string value;
    // Reading and writing both answer -ENOENT, so the count cannot be seen or changed once the
    // module is loaded.
    EXPECT_EQ(fk::module_param_read("dummy", "numdummies", value), -ENOENT);
    EXPECT_EQ(fk::module_param_write("dummy", "numdummies", "5"), -ENOENT);
}

TEST_F(dummy, negative_numdummies_creates_none)
{
    // A negative count acts like zero: the load succeeds and the kind is registered.
    load("numdummies=-4");
    EXPECT_EQ(fk::netdev_count(), 0u);
    EXPECT_EQ(fk::link_kinds(), 1u);
}

// One injected fault: call number nth of site fails with error, and module_load must then return
// result.
struct failure_case {
    const char* site;
    int nth;
    int error;
    // Equal to error in every row of the table, so the load must hand the code on unchanged.
    int result;
};

class dummy_failure : public dummy, public ::testing::WithParamInterface<failure_case> {};

// Three devices are requested so that a fault can strike with some already in place. When
// register_netdevice fails on call 2, for example, one device is registered already, and the load
// must remove it together with the link kind before it returns -EBUSY.
TEST_P(dummy_failure, failed_load_leaves_no_kind_and_no_device)
{
    const failure_case& c = GetParam();
    fk::fault_inject(c.site, c.nth, c.error);
    EXPECT_EQ(fk::module_load("dummy", "numdummies=3"), c.result);
    EXPECT_FALSE(fk::module_loaded("dummy"));
    EXPECT_EQ(fk::link_kinds(), 0u);
    EXPECT_EQ(fk::netdev_count(), 0u);
    // TearDown checks the lock discipline; ASan checks that nothing leaked.
}

INSTANTIATE_TEST_SUITE_P(faults, dummy_failure,
                         ::testing::Values(failure_case{"__rtnl_link_register", 1, -EEXIST, -EEXIST},
                                           failure_case{"alloc_netdev_mqs", 1, -ENOMEM, -ENOMEM},
                                           failure_case{"alloc_netdev_mqs", 2, -ENOMEM, -ENOMEM},
                                           failure_case{"alloc_netdev_mqs", 3, -ENOMEM, -ENOMEM},
                                           failure_case{"register_netdevice", 1, -ENOSPC, -ENOSPC},
                                           failure_case{"register_netdevice", 2, -EBUSY, -EBUSY},
                                           failure_case{"register_netdevice", 3, -EEXIST, -EEXIST},
                                           failure_case{"alloc_percpu", 2, -ENOMEM, -ENOMEM}));

TEST_F(dummy, device_properties)
{
    fk::random_script({0x13, 0x22, 0x33, 0x44, 0x55, 0x66}); // multicast bit set, local bit clear
    load();
    net_device* d = dev("dummy0");
    ASSERT_NE(d, nullptr);
    // Masks three flags and compares them at once: NOARP and BROADCAST must be set and MULTICAST
    // clear.
    EXPECT_EQ(d->flags & (IFF_NOARP | IFF_MULTICAST | IFF_BROADCAST), IFF_NOARP | IFF_BROADCAST);
    EXPECT_TRUE(d->priv_flags & IFF_LIVE_ADDR_CHANGE);
    EXPECT_TRUE(d->priv_flags & IFF_NO_QUEUE);
    EXPECT_TRUE(d->priv_flags & IFF_TX_SKB_SHARING); // what ether_setup set stays
    EXPECT_TRUE(d->lltx);
    EXPECT_TRUE(d->needs_free_netdev);
    // The fresh device carried GRO in features and GSO in the other two; dummy adds its mask.
    constexpr netdev_features_t mask = 0x64fdd0069ull;
    EXPECT_EQ(d->features, mask | feature(NETIF_F_GRO_BIT));
    EXPECT_EQ(d->hw_features, mask | feature(NETIF_F_GRO_BIT) | feature(NETIF_F_GSO_BIT));
    EXPECT_EQ(d->hw_enc_features, mask | feature(NETIF_F_GRO_BIT) | feature(NETIF_F_GSO_BIT));
    // The scripted first byte 0x13 comes out as 0x12: bit 0x01, multicast, is cleared and bit
    // 0x02, locally administered, is set in the result. The other five bytes are kept.
    EXPECT_EQ(bytes(d->dev_addr, d->dev_addr + 6), (bytes{0x12, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
    EXPECT_EQ(d->addr_len, 6);
    EXPECT_EQ(d->mtu, 1500u);
    EXPECT_EQ(d->min_mtu, 0u);
    // A max_mtu of 0 means that the network core applies no upper limit; mtu_has_no_upper_limit
    // depends on it.
    EXPECT_EQ(d->max_mtu, 0u);
    EXPECT_EQ(d->name_assign_type, NET_NAME_ENUM);
    EXPECT_EQ(d->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
    kernel_ethtool_ts_info info{};
    EXPECT_EQ(fk::dev_ts_info(d, info), 0);
    EXPECT_EQ(info.so_timestamping,
              SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
    // An index of -1 says that there is no hardware clock behind the timestamps.
    EXPECT_EQ(info.phc_index, -1);
}

TEST_F(dummy, random_address_is_unicast_and_local)
{
    // Twelve bytes serve two addresses, six each. The first shows the multicast bit being cleared,
    // 0xff to 0xfe, and the second the local bit being set, 0x00 to 0x02.
    fk::random_script({0xff, 0, 0, 0, 0, 0, 0x00, 1, 2, 3, 4, 5});
    load("numdummies=2");
    EXPECT_EQ(dev("dummy0")->dev_addr[0], 0xfe);
    EXPECT_EQ(dev("dummy1")->dev_addr[0], 0x02);
}

TEST_F(dummy, devices_share_one_transmit_lock_class)
{
    load("numdummies=2");
    ASSERT_EQ(fk::rtnl_newlink(fk::init_net(), "dummy", {ifname("user0")}), 0);
    // Checked first because two null keys would also compare equal below.
    ASSERT_NE(dev("dummy0")->qdisc_tx_busylock, nullptr);
    EXPECT_EQ(dev("dummy0")->qdisc_tx_busylock, dev("dummy1")->qdisc_tx_busylock);
    // A link created over rtnetlink gets the same key as the devices made at load.
    EXPECT_EQ(dev("dummy0")->qdisc_tx_busylock, dev("user0")->qdisc_tx_busylock);
}

TEST_F(dummy, mtu_has_no_upper_limit)
{
    load();
    net_device* d = dev("dummy0");
    // Goes above the 1500-byte default and down to 0, and ends on 68, the value checked after the
    // loop.
    for (int mtu : {9000, 65535, 0, 68})
        EXPECT_EQ(fk::dev_set_mtu(d, mtu), 0) << mtu;
    EXPECT_EQ(d->mtu, 68u);
    EXPECT_EQ(fk::dev_set_mtu(d, -1), -EINVAL);
}

// One rtnetlink request with the given address and the result it must have.
struct link_case {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    bytes mac;
    int result;
};

class dummy_link : public dummy, public ::testing::WithParamInterface<link_case> {};

TEST_P(dummy_link, address_validation)
{
    const link_case& c = GetParam();
    // No device is made at load, so the link under test is the only candidate.
    load("numdummies=0");
    EXPECT_EQ(fk::rtnl_newlink(fk::init_net(), "dummy", {ifname("link0"), address(c.mac)}), c.result);
    net_device* d = dev("link0");
    // A refused request must not leave a device behind under its name.
    EXPECT_EQ(d != nullptr, c.result == 0);
    if (d) {
        EXPECT_EQ(bytes(d->dev_addr, d->dev_addr + 6), c.mac);
        EXPECT_EQ(d->addr_assign_type, NET_ADDR_SET);
    }
}

// A wrong length gives -EINVAL, even when the bytes begin like a valid address, as in seven_bytes.
// Six bytes that are multicast, broadcast or all zero give -EADDRNOTAVAIL. The last row shows that
// a unicast address needs no local bit to be accepted.
INSTANTIATE_TEST_SUITE_P(addresses, dummy_link,
                         ::testing::Values(link_case{"five_bytes", {2, 0, 0, 0, 1}, -EINVAL},
                                           link_case{"seven_bytes", {2, 0, 0, 0, 0, 1, 7}, -EINVAL},
                                           link_case{"empty", {}, -EINVAL},
                                           link_case{"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
                                           link_case{"all_zero", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
                                           link_case{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
                                           link_case{"good", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0},
                                           link_case{"global_unicast", {0x00, 0x16, 0x3e, 0x00, 0x00, 0x01}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device is opened first on purpose: the kernel's Ethernet helpers refuse a new address on a
// running interface unless IFF_LIVE_ADDR_CHANGE is set.
TEST_F(dummy, address_changes_while_up)
{
    load();
    net_device* d = dev("dummy0");
    ASSERT_EQ(fk::dev_open(d), 0);
    // The two addresses differ only in the lowest bit of the first byte, the multicast bit.
    const uint8_t good[6] = {0x02, 1, 2, 3, 4, 5}, multicast[6] = {0x03, 1, 2, 3, 4, 5};
    EXPECT_EQ(fk::dev_set_mac_address(d, good), 0);
    EXPECT_EQ(bytes(d->dev_addr, d->dev_addr + 6), bytes(good, good + 6));
    EXPECT_EQ(fk::dev_set_mac_address(d, multicast), -EADDRNOTAVAIL);
}

TEST_F(dummy, carrier_off_and_on)
{
    load();
    net_device* d = dev("dummy0");
    EXPECT_TRUE(fk::dev_carrier(d));
    // The repeated false checks that setting the state the carrier already has succeeds as well.
    for (bool on : {false, false, true, false, true}) {
        EXPECT_EQ(fk::dev_change_carrier(d, on), 0);
        EXPECT_EQ(fk::dev_carrier(d), on);
    }
}

// Starts each test with dummy0 open. The packet counters are sampled after that, because they are
// not reset between tests as far as these checks assume; tests compare differences against before.
class dummy_up : public dummy {
protected:
    void SetUp() override
    {
        dummy::SetUp();
        load();
        d = dev("dummy0");
        ASSERT_EQ(fk::dev_open(d), 0);
        before = fk::skb_stats();
    }
    net_device* d = nullptr;
    fk::skb_counters before{};
};

TEST_F(dummy_up, counts_ten_packets_of_100_bytes)
{
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(100, {})), NETDEV_TX_OK);
    rtnl_link_stats64 s = fk::dev_get_stats(d);
    EXPECT_EQ(s.tx_packets, 10u);
    EXPECT_EQ(s.tx_bytes, 1000u);
    EXPECT_EQ(s.rx_packets, 0u);
    EXPECT_EQ(s.rx_bytes, 0u);
    auto now = fk::skb_stats();
    EXPECT_EQ(now.consumed - before.consumed, 10u);
    EXPECT_EQ(now.dropped, before.dropped);
    // One clone check per packet but no software timestamp, since none of the ten packets asked
    // for one.
    EXPECT_EQ(now.clone_checks - before.clone_checks, 10u);
    EXPECT_EQ(now.sw_timestamps, before.sw_timestamps);
}

TEST_F(dummy_up, fragments_count_whole_packets)
{
    fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(54, {1000, 1448, 4096}));
    // A packet with no linear bytes at all: its whole length lies in the fragment and must still
    // be counted.
    fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(0, {65000}));
    rtnl_link_stats64 s = fk::dev_get_stats(d);
    EXPECT_EQ(s.tx_packets, 2u);
    // 6598 bytes from the first packet and 65000 from the second, 71598 together.
    EXPECT_EQ(s.tx_bytes, 54u + 1000 + 1448 + 4096 + 65000);
}

TEST_F(dummy_up, software_timestamp_only_when_asked)
{
    fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(60, {}, SKBTX_SW_TSTAMP));
    EXPECT_EQ(fk::skb_stats().sw_timestamps - before.sw_timestamps, 1u);
    fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(60, {}, SKBTX_HW_TSTAMP));
    fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(60, {}));
    // Still 1 after three packets: neither a hardware request nor the absence of one leads to a
    // software timestamp.
    EXPECT_EQ(fk::skb_stats().sw_timestamps - before.sw_timestamps, 1u);
    EXPECT_EQ(fk::skb_stats().consumed - before.consumed, 3u);
}

// Carrier state does not gate transmission: the packet is taken and counted as usual.
TEST_F(dummy_up, carrier_off_still_accepts_packets)
{
    ASSERT_EQ(fk::dev_change_carrier(d, false), 0);
    EXPECT_EQ(fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(80, {})), NETDEV_TX_OK);
    EXPECT_EQ(fk::dev_get_stats(d).tx_packets, 1u);
}

TEST_F(dummy_up, sending_on_one_cpu_grows_only_its_record)
{
    {
        // The inner block ends the scope before the records are read, so just the seven sends run
        // as CPU 5.
        fk::cpu_scope cpu(5);
        for (int i = 0; i < 7; i++)
            fk::dev_queue_xmit(fk::init_net(), "dummy0", fk::skb_create(64, {}));
    }
    for (int cpu = 0; cpu < fk::NR_CPUS; cpu++) {
        pcpu_lstats* s = fk::dev_cpu_stats(d, cpu);
        EXPECT_EQ(u64_stats_read(&s->packets), cpu == 5 ? 7u : 0u) << cpu;
        // Seven packets of 64 bytes make 448; a nonzero value on another CPU means a packet was
        // booked to the wrong record.
        EXPECT_EQ(u64_stats_read(&s->bytes), cpu == 5 ? 448u : 0u) << cpu;
    }
}

// The transmit path runs with sleeping forbidden; the check itself stops a sleeping call there.
TEST(dummy_sleep_check, sleeping_call_in_atomic_section_aborts)
{
    // This style runs the death test in a freshly started process instead of continuing from a
    // plain fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // rtnl_lock takes a mutex and may sleep, which makes it a fitting probe for the check.
    EXPECT_DEATH(fk::run_atomic([](void*) { rtnl_lock(); }, nullptr), "sleeping function called");
}

TEST_F(dummy, unload_removes_every_device_in_every_namespace)
{
    load("numdummies=2");
    net* other = space();
    ASSERT_EQ(fk::rtnl_newlink(fk::init_net(), "dummy", {ifname("mine0")}), 0);
    ASSERT_EQ(fk::rtnl_newlink(other, "dummy", {}), 0);
    ASSERT_EQ(fk::rtnl_newlink(other, "dummy", {ifname("theirs")}), 0);
    // Numbers are given out per namespace: the unnamed link is dummy0 here although the initial
    // namespace has a dummy0 too.
    EXPECT_EQ(fk::netdev_names(other), (names{"dummy0", "theirs"}));
    // dummy0, dummy1 and mine0 in the initial namespace, dummy0 and theirs in the other.
    EXPECT_EQ(fk::netdev_count(), 5u);
    ASSERT_EQ(fk::module_unload("dummy"), 0);
    EXPECT_EQ(fk::netdev_count(), 0u);
    EXPECT_EQ(fk::link_kinds(), 0u);
    // The namespace itself outlives the unload, so the send fails for want of a device.
    EXPECT_EQ(fk::dev_queue_xmit(other, "theirs", fk::skb_create(10, {})), -ENODEV);
}

} // namespace
} // namespace dummy_test
