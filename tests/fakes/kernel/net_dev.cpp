// Network devices in the fake core: allocation, Ethernet set-up and helpers, carrier, MTU,
// statistics, per-CPU memory and the fake CPUs.
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <utility>

#include "modules/kernel/etherdevice.h"
#include "modules/kernel/ethtool.h"
#include "modules/kernel/rtnetlink.h"
#include "modules/kernel/sched.h"
#include "tests/fakes/kernel/internal.h"
#include "tests/fakes/kernel/net_internal.h"

namespace fk {

// Allocates and frees network devices, fills in Ethernet defaults and drives devices through their
// driver's operations. A fake CPU is just a thread-local number: percpu_alloc returns CPU 0's copy
// of an object, and this_cpu_offset gives the distance to the copy of the calling thread's CPU.
// dev_open, dev_set_mtu and the other calls that change a device take the rtnl lock themselves,
// whereas set_mtu_locked leaves that to its caller. Random bytes come from a script first, then
// from a generator with a fixed seed.
thread_local int current_cpu;

namespace {

constexpr size_t PCPU_UNIT = 1 << 20;
constexpr unsigned long ETH_DEFAULT_MTU = 1500, ETH_MIN_MTU = 68, ETH_DEFAULT_QUEUE = 1000;

struct percpu_area {
    std::mutex lock;
    uint8_t* base = nullptr;
    size_t used = 0;
    percpu_area()
    {
        void* p = mmap(nullptr, PCPU_UNIT * NR_CPUS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        base = static_cast<uint8_t*>(p);
    }
};
percpu_area& percpu()
{
    static percpu_area a;
    return a;
}

std::mutex random_lock;
std::deque<uint8_t> scripted;
std::mt19937 random_source(12345);

} // namespace

void* percpu_alloc(size_t size)
{
    if (fault_check("alloc_percpu"))
        return nullptr;
    auto& a = percpu();
    std::lock_guard g(a.lock);
    size = (size + 63) & ~size_t(63);
    if (a.used + size > PCPU_UNIT)
        return nullptr;
    void* p = a.base + a.used;
    a.used += size;
    return p; // fresh, zero on every CPU
}

void percpu_free(void*) {} // units are not reused: a stale reader would see zeros, never junk

// Scopes may nest on a thread: each puts back the number it found, so the inner one must end
// first.
cpu_scope::cpu_scope(int cpu) : saved(current_cpu) { current_cpu = cpu; }
cpu_scope::~cpu_scope() { current_cpu = saved; }

void random_script(const std::vector<uint8_t>& bytes)
{
    std::lock_guard g(random_lock);
    scripted.assign(bytes.begin(), bytes.end());
}

pcpu_lstats* dev_cpu_stats(net_device* dev, int cpu)
{
    return reinterpret_cast<pcpu_lstats*>(reinterpret_cast<uint8_t*>(dev->lstats) + cpu * PCPU_UNIT);
}

int set_mtu_locked(net_device* dev, int mtu)
{
    if (mtu < 0 || static_cast<unsigned>(mtu) < dev->min_mtu ||
        (dev->max_mtu && static_cast<unsigned>(mtu) > dev->max_mtu))
        return -EINVAL;
    if (dev->netdev_ops->ndo_change_mtu)
        return dev->netdev_ops->ndo_change_mtu(dev, mtu);
    dev->mtu = mtu;
    return 0;
}

int dev_set_mtu(net_device* dev, int mtu)
{
    rtnl_lock();
    int err = set_mtu_locked(dev, mtu);
    rtnl_unlock();
    return err;
}

int dev_open(net_device* dev)
{
    rtnl_lock();
    int err = 0;
    if (dev->netdev_ops->ndo_validate_addr)
        err = dev->netdev_ops->ndo_validate_addr(dev);
    if (!err && dev->netdev_ops->ndo_open)
        err = dev->netdev_ops->ndo_open(dev);
    if (!err) {
        dev->flags |= IFF_UP;
        if (dev->netdev_ops->ndo_set_rx_mode)
            dev->netdev_ops->ndo_set_rx_mode(dev);
    }
    rtnl_unlock();
    return err;
}

int dev_change_carrier(net_device* dev, bool on)
{
    rtnl_lock();
    int err = dev->netdev_ops->ndo_change_carrier ? dev->netdev_ops->ndo_change_carrier(dev, on) : -EOPNOTSUPP;
    rtnl_unlock();
    return err;
}

bool dev_carrier(net_device* dev) { return core_of(dev)->carrier.load(); }

int dev_set_mac_address(net_device* dev, const uint8_t addr[6])
{
    struct {
        uint16_t family;
        uint8_t data[14];
    } sa{1, {}};
    memcpy(sa.data, addr, 6);
    rtnl_lock();
    int err = dev->netdev_ops->ndo_set_mac_address ? dev->netdev_ops->ndo_set_mac_address(dev, &sa) : -EOPNOTSUPP;
    rtnl_unlock();
    return err;
}

rtnl_link_stats64 dev_get_stats(net_device* dev)
{
    rtnl_link_stats64 s{};
    if (dev->netdev_ops->ndo_get_stats64)
        dev->netdev_ops->ndo_get_stats64(dev, &s);
    return s;
}

int dev_ts_info(net_device* dev, kernel_ethtool_ts_info& info)
{
    info = {};
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_ts_info)
        return -EOPNOTSUPP;
    return dev->ethtool_ops->get_ts_info(dev, &info);
}

} // namespace fk

extern "C" unsigned long this_cpu_offset(void) { return fk::current_cpu * fk::PCPU_UNIT; }

namespace fk {
namespace {
std::mutex resched_lock;
std::vector<size_t> resched_points;
} // namespace

std::vector<size_t> resched_take()
{
    std::lock_guard g(resched_lock);
    return std::exchange(resched_points, {});
}
} // namespace fk

// A scheduling point: the processor may go to another task here, so the devices registered by
// then are noted.
extern "C" int __cond_resched(void)
{
    fk::might_sleep("__cond_resched");
    {
        std::lock_guard g(fk::resched_lock);
        fk::resched_points.push_back(fk::netdev_count());
    }
    std::this_thread::yield();
    return 0;
}

extern "C" void get_random_bytes(void* buf, size_t len)
{
    std::lock_guard g(fk::random_lock);
    auto* out = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < len; i++) {
        if (!fk::scripted.empty()) {
            out[i] = fk::scripted.front();
            fk::scripted.pop_front();
        } else {
            out[i] = static_cast<uint8_t>(fk::random_source());
        }
    }
}

// Fresh devices carry a few software features, so drivers must add to them, not overwrite them.
extern "C" struct net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                                               void (*setup)(struct net_device*), unsigned int txqs, unsigned int rxqs)
{
    fk::might_sleep("alloc_netdev_mqs");
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || strlen(name) >= IFNAMSIZ || fk::fault_check("alloc_netdev_mqs"))
        return nullptr;
    auto* dev = new net_device{};
    dev->core = new fk::netdev_core;
    snprintf(dev->name, IFNAMSIZ, "%s", name);
    dev->name_assign_type = name_assign_type;
    dev->nd_net = fk::init_net();
    dev->features = feature(NETIF_F_GRO_BIT);
    dev->hw_features = feature(NETIF_F_GSO_BIT);
    dev->hw_enc_features = feature(NETIF_F_GSO_BIT);
    setup(dev);
    return dev;
}

extern "C" void free_netdev(struct net_device* dev)
{
    if (fk::core_of(dev)->registered) {
        fk::record_bad_call("free_netdev of a registered device");
        return;
    }
    fk::percpu_free(dev->lstats);
    delete fk::core_of(dev);
    delete dev;
}

extern "C" void ether_setup(struct net_device* dev)
{
    dev->type = 1; // Ethernet
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->mtu = fk::ETH_DEFAULT_MTU;
    dev->min_mtu = fk::ETH_MIN_MTU;
    dev->max_mtu = fk::ETH_DEFAULT_MTU;
    dev->tx_queue_len = fk::ETH_DEFAULT_QUEUE;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xff, ETH_ALEN);
}

extern "C" void dev_addr_mod(struct net_device* dev, unsigned int offset, const void* addr, size_t len)
{
    if (offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset) {
        fk::record_bad_call("dev_addr_mod beyond the address");
        return;
    }
    memcpy(dev->dev_addr + offset, addr, len);
}

extern "C" int eth_mac_addr(struct net_device* dev, void* p)
{
    const uint8_t* addr = static_cast<uint8_t*>(p) + 2;
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && (dev->flags & IFF_UP))
        return -EBUSY;
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL;
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    return 0;
}

extern "C" int eth_validate_addr(struct net_device* dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

extern "C" void netif_carrier_on(struct net_device* dev) { fk::core_of(dev)->carrier = true; }
extern "C" void netif_carrier_off(struct net_device* dev) { fk::core_of(dev)->carrier = false; }

extern "C" void dev_lstats_read(struct net_device* dev, u64* packets, u64* bytes)
{
    *packets = 0;
    *bytes = 0;
    for (int cpu = 0; cpu < fk::NR_CPUS; cpu++) {
        pcpu_lstats* s = fk::dev_cpu_stats(dev, cpu);
        *packets += u64_stats_read(&s->packets);
        *bytes += u64_stats_read(&s->bytes);
    }
}

extern "C" int ethtool_op_get_ts_info(struct net_device*, struct kernel_ethtool_ts_info* info)
{
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}
