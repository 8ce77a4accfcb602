// dummy: network devices that accept every packet, count it on the running CPU and free it.
#include "modules/kernel/etherdevice.h"
#include "modules/kernel/ethtool.h"
#include "modules/kernel/module.h"
#include "modules/kernel/netdevice.h"
#include "modules/kernel/rtnetlink.h"
#include "modules/kernel/sched.h"

// Registers a link kind and, at load, creates numdummies devices of it. dummy_setup fills in a new
// device record and points it at the operation tables, both for devices made here and for those
// requested by kind. Registration then runs dummy_dev_init, after which dummy_xmit adds to per-CPU
// counters that dummy_get_stats64 reads back. Unregistering the kind removes its devices.
static int numdummies = 1;
// Permission 0 creates no sysfs file, so the count can only be given at load time.
module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

namespace {

constexpr netdev_features_t DUMMY_FEATURES =
    feature(NETIF_F_SG_BIT) | feature(NETIF_F_HW_CSUM_BIT) | feature(NETIF_F_HIGHDMA_BIT) |
    feature(NETIF_F_FRAGLIST_BIT) | feature(NETIF_F_TSO_BIT) | feature(NETIF_F_TSO_ECN_BIT) |
    feature(NETIF_F_TSO_MANGLEID_BIT) | feature(NETIF_F_TSO6_BIT) | feature(NETIF_F_GSO_GRE_BIT) |
    feature(NETIF_F_GSO_GRE_CSUM_BIT) | feature(NETIF_F_GSO_IPXIP4_BIT) | feature(NETIF_F_GSO_IPXIP6_BIT) |
    feature(NETIF_F_GSO_UDP_TUNNEL_BIT) | feature(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT) | feature(NETIF_F_GSO_SCTP_BIT) |
    feature(NETIF_F_GSO_UDP_L4_BIT) | feature(NETIF_F_GSO_FRAGLIST_BIT);
// The low byte 0x69 is bits 0, 3, 5 and 6; bits 33 and 34 give the leading 6.
static_assert(DUMMY_FEATURES == 0x64fdd0069ull);

// One lock class for the transmit busy locks of all dummy devices.
struct lock_class_key qdisc_tx_busylock_key;

void set_multicast_list(struct net_device*) {}

void dummy_get_stats64(struct net_device* dev, struct rtnl_link_stats64* stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

netdev_tx_t dummy_xmit(struct sk_buff* skb, struct net_device* dev)
{
    // The length and the timestamp are taken first: consume_skb gives up the packet, and skb must
    // not be touched after it.
    dev_lstats_add(dev, skb->len);
    skb_tx_timestamp(skb);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

int dummy_dev_init(struct net_device* dev)
{
    // Asks the core to allocate lstats during registration, so that dummy_xmit finds the counters
    // in place.
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

int dummy_change_carrier(struct net_device* dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

const struct net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = nullptr,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

const struct ethtool_ops dummy_ethtool_ops = {
    .get_link = nullptr,
    .get_ts_info = ethtool_op_get_ts_info,
};

void dummy_setup(struct net_device* dev)
{
    // Runs first, because it writes Ethernet defaults, among them the multicast flag and the MTU
    // limits, that later lines override.
    ether_setup(dev);
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    // Senders on several CPUs need no common lock: dummy_xmit writes only the running CPU's
    // counters.
    dev->lltx = true;
    dev->netdev_ops = &dummy_netdev_ops;
    dev->needs_free_netdev = true;
    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    netdev_features_t features = dev->features | DUMMY_FEATURES;
    dev->hw_features |= features;
    dev->hw_enc_features |= features;
    dev->features = features;
    dev->ethtool_ops = &dummy_ethtool_ops;
    eth_hw_addr_random(dev);
    dev->min_mtu = 0;
    // A maximum of 0 switches the upper MTU check off.
    dev->max_mtu = 0;
}

int dummy_validate(struct nlattr* tb[], struct nlattr*[], struct netlink_ext_ack*)
{
    if (struct nlattr* address = tb[IFLA_ADDRESS]) {
        // The length is checked before the address bytes are read: an attribute with nla_len 10
        // leaves 10 - 4 = 6 and passes.
        if (nla_len(address) != ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(address))))
            return -EADDRNOTAVAIL;
    }
    return 0;
}

// Not const, because registration links the record into the kernel's list through next.
struct rtnl_link_ops dummy_link_ops = {
    .next = nullptr,
    .kind = "dummy",
    .priv_size = 0,
    .setup = dummy_setup,
    .validate = dummy_validate,
    .dellink = nullptr,
};

int dummy_init_one()
{
    struct net_device* dev = alloc_netdev(0, "dummy%d", NET_NAME_ENUM, dummy_setup);
    if (!dev)
        return -ENOMEM;
    // Set by hand, as this device is not made through netlink; without it, unregistering the kind
    // would not find the device.
    dev->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev);
    if (err < 0) {
        // needs_free_netdev takes effect when a registered device goes away, so one that failed to
        // register is freed here.
        free_netdev(dev);
        return err;
    }
    return 0;
}

} // namespace

extern "C" {

static int dummy_init_module(void)
{
    // The semaphore is taken outside the rtnl lock, and both stay held until the kind and its
    // devices are registered or rolled back.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err >= 0) {
        // With numdummies at 0 or below, only the kind is registered; otherwise the first error
        // ends the loop.
        for (int i = 0; i < numdummies && !err; i++) {
            err = dummy_init_one();
            cond_resched();
        }
        // Unregistering the kind also removes the devices made before the failure.
        if (err < 0)
            __rtnl_link_unregister(&dummy_link_ops);
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

// This variant takes the locks itself, unlike the one with leading underscores used during load.
static void dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

} // extern "C"

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_ALIAS_RTNL_LINK("dummy");
