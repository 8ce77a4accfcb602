// Network devices: the device record, its operations, features, flags and per-CPU statistics.
#pragma once
#include "modules/kernel/mutex.h"
#include "modules/kernel/percpu.h"
#include "modules/kernel/skbuff.h"

// Defines the contract between a network driver and the core. A driver passes a setup callback to
// alloc_netdev, which runs it on the new record; register_netdevice then makes the device live,
// and the core calls back through netdev_ops. Transmit statistics are written per CPU by
// dev_lstats_add and summed by dev_lstats_read.
struct net;
struct ethtool_ops;
struct rtnl_link_ops;

constexpr int IFNAMSIZ = 16;
constexpr int MAX_ADDR_LEN = 32;

// Interface flags, as user space sees them.
constexpr unsigned int IFF_UP = 0x1;
constexpr unsigned int IFF_BROADCAST = 0x2;
constexpr unsigned int IFF_NOARP = 0x80;
constexpr unsigned int IFF_MULTICAST = 0x1000;

// Private flags.
constexpr unsigned int IFF_TX_SKB_SHARING = 1u << 0;
constexpr unsigned int IFF_LIVE_ADDR_CHANGE = 1u << 1;
// The device works without a queueing discipline, so packets go straight to ndo_start_xmit by
// default.
constexpr unsigned int IFF_NO_QUEUE = 1u << 2;

constexpr unsigned char NET_NAME_UNKNOWN = 0, NET_NAME_ENUM = 1, NET_NAME_USER = 3;
constexpr unsigned char NET_ADDR_PERM = 0, NET_ADDR_RANDOM = 1, NET_ADDR_SET = 3;

typedef u64 netdev_features_t;
// These are bit positions, not masks; pass them through feature() before combining them.
enum netdev_feature_bit {
    NETIF_F_SG_BIT = 0,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_GSO_BIT = 11,
    NETIF_F_GRO_BIT = 14,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_TSO_ECN_BIT = 18,
    NETIF_F_TSO_MANGLEID_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_GSO_GRE_BIT = 22,
    NETIF_F_GSO_GRE_CSUM_BIT = 23,
    NETIF_F_GSO_IPXIP4_BIT = 24,
    NETIF_F_GSO_IPXIP6_BIT = 25,
    NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
    NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
    NETIF_F_GSO_SCTP_BIT = 30,
    NETIF_F_GSO_UDP_L4_BIT = 33,
    NETIF_F_GSO_FRAGLIST_BIT = 34,
};
// The 64-bit constant matters for positions above 31: feature(NETIF_F_GSO_FRAGLIST_BIT) is 1 <<
// 34, or 0x400000000.
constexpr netdev_features_t feature(netdev_feature_bit bit) { return 1ull << bit; }

// NETDEV_TX_OK means the driver has taken over the packet, even if it drops it; after
// NETDEV_TX_BUSY the core still owns it and tries again.
enum netdev_tx { NETDEV_TX_OK = 0, NETDEV_TX_BUSY = 0x10 };
typedef enum netdev_tx netdev_tx_t;

// Tells the core which kind of per-CPU counters to allocate for the device, if any.
enum netdev_stat_type { NETDEV_PCPU_STAT_NONE = 0, NETDEV_PCPU_STAT_LSTATS, NETDEV_PCPU_STAT_TSTATS };

struct pcpu_lstats {
    u64_stats_t packets;
    u64_stats_t bytes;
    struct u64_stats_sync syncp;
};

struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes;
    u64 rx_errors, tx_errors, rx_dropped, tx_dropped;
    u64 multicast, collisions;
};

struct net_device;
// The core skips optional operations left null, but a device that transmits needs ndo_start_xmit.
struct net_device_ops {
    int (*ndo_init)(struct net_device* dev);
    void (*ndo_uninit)(struct net_device* dev);
    int (*ndo_open)(struct net_device* dev);
    int (*ndo_stop)(struct net_device* dev);
    netdev_tx_t (*ndo_start_xmit)(struct sk_buff* skb, struct net_device* dev);
    void (*ndo_set_rx_mode)(struct net_device* dev);
    int (*ndo_set_mac_address)(struct net_device* dev, void* addr);
    int (*ndo_validate_addr)(struct net_device* dev);
    int (*ndo_change_mtu)(struct net_device* dev, int new_mtu);
    void (*ndo_get_stats64)(struct net_device* dev, struct rtnl_link_stats64* storage);
    int (*ndo_change_carrier)(struct net_device* dev, bool new_carrier);
};

struct net_device {
    char name[IFNAMSIZ];
    struct net* nd_net;
    int ifindex;
    unsigned int flags;
    unsigned int priv_flags;
    bool lltx; // transmit runs without the device's transmit lock
    // When set, the core frees the record once unregistration is complete, and the driver must not
    // free it too.
    bool needs_free_netdev;
    unsigned char name_assign_type;
    unsigned char addr_assign_type;
    unsigned char addr_len;
    unsigned short type;
    unsigned short hard_header_len;
    // A max_mtu of 0 means no upper limit.
    unsigned int mtu, min_mtu, max_mtu;
    unsigned int tx_queue_len;
    unsigned char dev_addr[MAX_ADDR_LEN]; // change through dev_addr_mod
    unsigned char broadcast[MAX_ADDR_LEN];
    // Features in use, those user space may switch, and those that also apply to encapsulated
    // packets.
    netdev_features_t features, hw_features, hw_enc_features;
    const struct net_device_ops* netdev_ops;
    const struct ethtool_ops* ethtool_ops;
    const struct rtnl_link_ops* rtnl_link_ops;
    enum netdev_stat_type pcpu_stat_type;
    // Designates CPU 0's copy, so reach it through this_cpu_ptr; it is allocated when
    // pcpu_stat_type is NETDEV_PCPU_STAT_LSTATS.
    struct pcpu_lstats __percpu* lstats;
    struct lock_class_key* qdisc_tx_busylock;
    void* core; // the network core's own state
};

KERNEL_EXPORT struct net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                                  void (*setup)(struct net_device*), unsigned int txqs,
                                                  unsigned int rxqs);
// The caller holds the rtnl lock. On a negative return the caller still owns the device and
// releases it with free_netdev.
KERNEL_EXPORT int register_netdevice(struct net_device* dev);
KERNEL_EXPORT void free_netdev(struct net_device* dev);
KERNEL_EXPORT void netif_carrier_on(struct net_device* dev);
KERNEL_EXPORT void netif_carrier_off(struct net_device* dev);
KERNEL_EXPORT void dev_addr_mod(struct net_device* dev, unsigned int offset, const void* addr, size_t len);
KERNEL_EXPORT void dev_lstats_read(struct net_device* dev, u64* packets, u64* bytes);

inline struct net_device* alloc_netdev(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                       void (*setup)(struct net_device*))
{
    // One transmit and one receive queue.
    return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}

// Counts one transmitted packet on the running CPU's statistics.
inline void dev_lstats_add(struct net_device* dev, unsigned int len)
{
    // The caller must stay on this CPU until the update ends. The additions below are a separate
    // load and store, so two writers on one copy could lose a count.
    struct pcpu_lstats* lstats = this_cpu_ptr(dev->lstats);
    u64_stats_update_begin(&lstats->syncp);
    // A packet with len 1500 adds 1500 here and 1 to packets.
    u64_stats_add(&lstats->bytes, len);
    u64_stats_inc(&lstats->packets);
    u64_stats_update_end(&lstats->syncp);
}
