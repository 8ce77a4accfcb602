// The fake kernel's network core, as tests drive it: namespaces, routing-netlink link requests,
// device calls, socket buffers, and fake CPUs for the transmit path.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "modules/kernel/ethtool.h"
#include "modules/kernel/netdevice.h"

namespace fk {

constexpr int NR_CPUS = 16;

// Network namespaces; init_net() exists from the start. Devices are listed in ifindex order.
net* init_net();
net* net_create();
void net_destroy(net* ns); // deletes the devices left in it
std::vector<std::string> netdev_names(net* ns);
net_device* netdev_get(net* ns, const std::string& name); // null when absent; valid until removed
size_t netdev_count();                                    // in every namespace
size_t link_kinds();

// A link request: attributes by type (IFLA_ADDRESS, IFLA_IFNAME, IFLA_MTU, IFLA_CARRIER), raw bytes.
struct link_attr {
    uint16_t type;
    std::vector<uint8_t> payload;
};
int rtnl_newlink(net* ns, const std::string& kind, const std::vector<link_attr>& attrs);
int rtnl_dellink(net* ns, const std::string& name);

// Device calls, each under the routing-netlink lock as the kernel makes them.
int dev_open(net_device* dev);
int dev_set_mtu(net_device* dev, int mtu);
int dev_change_carrier(net_device* dev, bool on);
bool dev_carrier(net_device* dev);
int dev_set_mac_address(net_device* dev, const uint8_t addr[6]);
rtnl_link_stats64 dev_get_stats(net_device* dev);
int dev_ts_info(net_device* dev, kernel_ethtool_ts_info& info);
pcpu_lstats* dev_cpu_stats(net_device* dev, int cpu);

// Socket buffers: a linear part and fragments; tx_flags go into the shared information.
sk_buff* skb_create(uint32_t linear, const std::vector<uint32_t>& frags, uint8_t tx_flags = 0);
struct skb_counters {
    uint64_t created, consumed, dropped, sw_timestamps, clone_checks;
};
skb_counters skb_stats();

// The calling thread acts as CPU `cpu` until the scope ends.
struct cpu_scope {
    explicit cpu_scope(int cpu);
    ~cpu_scope();
    int saved;
};
// Transmits on the calling thread's CPU, by interface name, with the device's transmit
// discipline (no lock for lltx devices) and sleeping calls forbidden; the core frees what it
// cannot deliver. Returns the driver's result, or -ENODEV / -ENETDOWN.
int dev_queue_xmit(net* ns, const std::string& name, sk_buff* skb);

// Random bytes: scripted bytes are handed out first, then a fixed pseudo-random sequence.
void random_script(const std::vector<uint8_t>& bytes);

// Scheduling points (__cond_resched) since the last take: the number of registered devices, in
// every namespace, at each of them.
std::vector<size_t> resched_take();

} // namespace fk
