// Network core: namespaces with their device lists, link kinds, device registration and removal,
// and the routing-netlink lock with the per-namespace operations lock.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

#include "modules/kernel/etherdevice.h"
#include "modules/kernel/rtnetlink.h"
#include "tests/fakes/kernel/internal.h"
#include "tests/fakes/kernel/net_internal.h"

// Keeps the devices of each namespace in registration order, along with the table of link kinds,
// and carries out link requests on them. rtnl_newlink looks up the kind, lets it validate, then
// allocates and registers a device; removal by name, by kind or with a namespace ends in
// unregister_device. Device lists change under both the routing-netlink lock and device_lists, so
// a thread holding either one can read them. Registration and removal calls made without the locks
// they need are counted by record_bad_call, not stopped.
struct net {
    std::vector<net_device*> devices;
};

extern "C" struct rw_semaphore pernet_ops_rwsem;
struct rw_semaphore pernet_ops_rwsem;

namespace fk {
namespace {

std::mutex rtnl_mutex;
// Atomic, since a thread may compare itself with the owner without holding the lock; a default id
// means nobody holds it.
std::atomic<std::thread::id> rtnl_owner;
std::atomic<std::thread::id> pernet_writer;
std::vector<rtnl_link_ops*> kinds;
std::vector<net*> namespaces;
int next_ifindex = 1;
std::shared_mutex device_lists; // readers: transmitters looking a device up; writers: list changes

net initial_namespace;

struct pernet_init {
    pernet_init()
    {
        // Runs during static initialization, after the objects defined above it. The initial
        // namespace must go in first, because init_net returns the front of the list.
        new (pernet_ops_rwsem.state) std::shared_mutex;
        namespaces.push_back(&initial_namespace);
    }
} pernet_init_once;

void assert_rtnl(const char* what)
{
    if (rtnl_owner.load() != std::this_thread::get_id())
        record_bad_call((std::string(what) + " without the routing-netlink lock").c_str());
}

bool name_taken(net* ns, const char* name)
{
    for (auto* d : ns->devices)
        if (!strcmp(d->name, name))
            return true;
    return false;
}

// "dummy%d" -> the lowest free number in the namespace.
int assign_name(net_device* dev)
{
    net* ns = dev->nd_net;
    const char* percent = strstr(dev->name, "%d");
    if (!percent)
        return name_taken(ns, dev->name) ? -EEXIST : 0;
    char pattern[IFNAMSIZ];
    snprintf(pattern, sizeof(pattern), "%s", dev->name);
    for (int i = 0; i < 32768; i++) {
        // Has room to spare, so an overlong name shows up in the strlen test instead of being cut
        // to fit: 13 letters plus %d can reach 99, but 100 would make 16 characters and is passed
        // over.
        char name[IFNAMSIZ + 8];
        snprintf(name, sizeof(name), pattern, i);
        if (strlen(name) < IFNAMSIZ && !name_taken(ns, name)) {
            memcpy(dev->name, name, strlen(name) + 1);
            return 0;
        }
    }
    return -ENFILE;
}

void unlink_device(net_device* dev)
{
    std::unique_lock g(device_lists); // waits for transmits in flight
    auto& list = dev->nd_net->devices;
    list.erase(std::find(list.begin(), list.end(), dev));
    core_of(dev)->registered = false;
}

} // namespace

bool rtnl_held() { return rtnl_owner.load() == std::this_thread::get_id(); }

void unregister_device(net_device* dev)
{
    assert_rtnl("unregister_netdevice");
    // Unlisted first, so no transmit can find the device while ndo_uninit tears it down. With
    // needs_free_netdev set, dev is dangling on return.
    unlink_device(dev);
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    if (dev->needs_free_netdev)
        free_netdev(dev);
}

// Calls fn(dev) for a registered device found by name, with the lists held for reading.
int with_device(net* ns, const std::string& name, int (*fn)(net_device*, void*), void* arg)
{
    // Held while fn runs, which keeps the device from being unlinked meanwhile. fn must not
    // register or remove devices, as that takes the same lock for writing.
    std::shared_lock g(device_lists);
    for (auto* d : ns->devices)
        if (name == d->name)
            return fn(d, arg);
    return -ENODEV;
}

net* init_net() { return namespaces.front(); }

net* net_create()
{
    std::lock_guard g(rtnl_mutex);
    namespaces.push_back(new net);
    return namespaces.back();
}

void net_destroy(net* ns)
{
    rtnl_lock();
    while (!ns->devices.empty())
        unregister_device(ns->devices.back());
    namespaces.erase(std::find(namespaces.begin(), namespaces.end(), ns));
    rtnl_unlock();
    delete ns;
}

std::vector<std::string> netdev_names(net* ns)
{
    std::shared_lock g(device_lists);
    std::vector<std::string> names;
    for (auto* d : ns->devices)
        names.push_back(d->name);
    return names;
}

net_device* netdev_get(net* ns, const std::string& name)
{
    std::shared_lock g(device_lists);
    for (auto* d : ns->devices)
        if (name == d->name)
            return d;
    return nullptr;
}

size_t netdev_count()
{
    std::shared_lock g(device_lists);
    size_t n = 0;
    for (auto* ns : namespaces)
        n += ns->devices.size();
    return n;
}

size_t link_kinds()
{
    std::lock_guard g(rtnl_mutex);
    return kinds.size();
}

int rtnl_newlink(net* ns, const std::string& kind, const std::vector<link_attr>& attrs)
{
    std::vector<std::vector<uint8_t>> buffers;
    nlattr* tb[IFLA_MAX + 1] = {};
    nlattr* data[1] = {};
    for (auto& a : attrs) {
        std::vector<uint8_t> buf(NLA_HDRLEN + a.payload.size());
        nlattr h{static_cast<uint16_t>(buf.size()), a.type};
        memcpy(buf.data(), &h, sizeof(h));
        if (!a.payload.empty())
            memcpy(buf.data() + NLA_HDRLEN, a.payload.data(), a.payload.size());
        // Moving a vector keeps its heap block, so the pointers in tb stay valid as buffers grows.
        // Of two attributes with the same type the later one wins, and types above IFLA_MAX are
        // left out of tb.
        buffers.push_back(std::move(buf));
        if (a.type <= IFLA_MAX)
            tb[a.type] = reinterpret_cast<nlattr*>(buffers.back().data());
    }
    rtnl_lock();
    rtnl_link_ops* ops = nullptr;
    for (auto* k : kinds)
        if (kind == k->kind)
            ops = k;
    int err = ops ? 0 : -EOPNOTSUPP;
    netlink_ext_ack ack{};
    if (!err && ops->validate)
        err = ops->validate(tb, data, &ack);
    // Without a given name, the kind dummy yields dummy%d, which assign_name turns into dummy0 or
    // the next free number.
    std::string name = tb[IFLA_IFNAME]
                           ? std::string(static_cast<char*>(nla_data(tb[IFLA_IFNAME])), nla_len(tb[IFLA_IFNAME]))
                           : kind + "%d";
    net_device* dev = nullptr;
    if (!err) {
        dev = alloc_netdev_mqs(ops->priv_size, name.c_str(), tb[IFLA_IFNAME] ? NET_NAME_USER : NET_NAME_ENUM,
                               ops->setup, 1, 1);
        err = dev ? 0 : -ENOMEM;
    }
    if (!err) {
        // Set before registration: assign_name searches this namespace, and the kind pointer is
        // how __rtnl_link_unregister finds the device later.
        dev->nd_net = ns;
        dev->rtnl_link_ops = ops;
        if (tb[IFLA_ADDRESS]) {
            dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), nla_len(tb[IFLA_ADDRESS]));
            dev->addr_assign_type = NET_ADDR_SET;
        }
        err = register_netdevice(dev);
        if (err) {
            // A failed registration leaves the device in no list, so it has to be freed here.
            free_netdev(dev);
            dev = nullptr;
        }
    }
    if (!err && tb[IFLA_MTU] && nla_len(tb[IFLA_MTU]) == 4) {
        uint32_t mtu;
        memcpy(&mtu, nla_data(tb[IFLA_MTU]), 4);
        err = set_mtu_locked(dev, static_cast<int>(mtu));
    }
    rtnl_unlock();
    return err;
}

int rtnl_dellink(net* ns, const std::string& name)
{
    rtnl_lock();
    net_device* dev = nullptr;
    // The list can be read without device_lists because changes to it need the lock held here.
    for (auto* d : ns->devices)
        if (name == d->name)
            dev = d;
    if (dev)
        unregister_device(dev);
    rtnl_unlock();
    // Just a null test: dev may already be freed.
    return dev ? 0 : -ENODEV;
}

} // namespace fk

using fk::rtnl_mutex;

extern "C" void rtnl_lock(void)
{
    fk::might_sleep("rtnl_lock");
    rtnl_mutex.lock();
    fk::rtnl_owner = std::this_thread::get_id();
}

extern "C" void rtnl_unlock(void)
{
    // Cleared while the mutex is still held; later, it could erase the id of the next owner.
    fk::rtnl_owner = std::thread::id();
    rtnl_mutex.unlock();
}

void fk_note_pernet_writer(rw_semaphore* sem, bool held)
{
    if (sem == &pernet_ops_rwsem)
        fk::pernet_writer = held ? std::this_thread::get_id() : std::thread::id();
}

extern "C" int __rtnl_link_register(struct rtnl_link_ops* ops)
{
    fk::assert_rtnl("__rtnl_link_register");
    if (fk::pernet_writer.load() != std::this_thread::get_id())
        fk::record_bad_call("__rtnl_link_register without pernet_ops_rwsem");
    // Comes after the lock checks, so misuse is counted even when a fault is injected.
    if (int err = fk::fault_check("__rtnl_link_register"))
        return err;
    for (auto* k : fk::kinds)
        if (!strcmp(k->kind, ops->kind))
            return -EEXIST;
    fk::kinds.push_back(ops);
    return 0;
}

// Removes the kind and every device of it, in every namespace.
extern "C" void __rtnl_link_unregister(struct rtnl_link_ops* ops)
{
    fk::assert_rtnl("__rtnl_link_unregister");
    for (auto* ns : fk::namespaces) {
        // Collected first, because unregister_device erases from the very list being walked.
        std::vector<net_device*> doomed;
        for (auto* d : ns->devices)
            if (d->rtnl_link_ops == ops)
                doomed.push_back(d);
        for (auto* d : doomed)
            fk::unregister_device(d);
    }
    auto it = std::find(fk::kinds.begin(), fk::kinds.end(), ops);
    if (it == fk::kinds.end())
        fk::record_bad_call("__rtnl_link_unregister of an unknown kind");
    else
        fk::kinds.erase(it);
}

extern "C" void rtnl_link_unregister(struct rtnl_link_ops* ops)
{
    // The semaphore is taken before the routing-netlink lock and released after it; a path using
    // the opposite order could deadlock against this one.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

extern "C" int register_netdevice(struct net_device* dev)
{
    fk::assert_rtnl("register_netdevice");
    fk::might_sleep("register_netdevice");
    if (int err = fk::fault_check("register_netdevice"))
        return err;
    // The name is settled before ndo_init, which can therefore rely on it. A failure from here to
    // the end leaves the device unlisted and still owned by the caller.
    if (int err = fk::assign_name(dev))
        return err;
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        if (int err = dev->netdev_ops->ndo_init(dev))
            return err;
    }
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
        dev->lstats = static_cast<pcpu_lstats*>(fk::percpu_alloc(sizeof(pcpu_lstats)));
        if (!dev->lstats) {
            // ndo_init has succeeded by now, so its work is undone before failing. An ndo_init
            // that itself fails gets no ndo_uninit and must clean up after itself.
            if (dev->netdev_ops->ndo_uninit)
                dev->netdev_ops->ndo_uninit(dev);
            return -ENOMEM;
        }
    }
    // Listing comes last, so a transmit can find the device only once its setup is done. Numbers
    // are handed out under this lock and not reused, and appending keeps each list in ifindex
    // order.
    std::unique_lock g(fk::device_lists);
    dev->ifindex = fk::next_ifindex++;
    dev->nd_net->devices.push_back(dev);
    fk::core_of(dev)->registered = true;
    return 0;
}
