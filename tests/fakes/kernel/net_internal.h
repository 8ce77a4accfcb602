// Shared between the parts of the fake network core.
#pragma once
#include <mutex>

#include "modules/kernel/netdevice.h"
#include "tests/fakes/kernel/fake_net.h"

namespace fk {

struct netdev_core {
    bool registered = false;
    std::atomic<bool> carrier{true};
    std::mutex tx_lock; // taken around transmit unless the device is lltx
};
inline netdev_core* core_of(net_device* dev) { return static_cast<netdev_core*>(dev->core); }

bool rtnl_held();
void unregister_device(net_device* dev);
int set_mtu_locked(net_device* dev, int mtu);
int with_device(net* ns, const std::string& name, int (*fn)(net_device*, void*), void* arg);
void* percpu_alloc(size_t size);
void percpu_free(void* ptr);
extern thread_local int current_cpu;

} // namespace fk

void fk_note_pernet_writer(rw_semaphore* sem, bool held);
