// Routing netlink: link kinds, attributes, and the locks that registering devices needs.
#pragma once
#include "modules/kernel/mutex.h"
#include "modules/kernel/netdevice.h"

struct nlattr {
    u16 nla_len; // header included
    u16 nla_type;
};
constexpr int NLA_HDRLEN = 4;

inline int nla_len(const struct nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }
inline void* nla_data(const struct nlattr* nla)
{
    return reinterpret_cast<char*>(const_cast<struct nlattr*>(nla)) + NLA_HDRLEN;
}

// Link attribute types, as user space numbers them.
enum {
    IFLA_UNSPEC = 0,
    IFLA_ADDRESS = 1,
    IFLA_BROADCAST = 2,
    IFLA_IFNAME = 3,
    IFLA_MTU = 4,
    IFLA_CARRIER = 33,
    IFLA_MAX = 64,
};

struct netlink_ext_ack {
    const char* msg;
};

struct rtnl_link_ops {
    struct rtnl_link_ops* next; // the kernel's list of kinds
    const char* kind;
    size_t priv_size;
    void (*setup)(struct net_device* dev);
    int (*validate)(struct nlattr* tb[], struct nlattr* data[], struct netlink_ext_ack* extack);
    void (*dellink)(struct net_device* dev);
};

KERNEL_EXPORT struct rw_semaphore pernet_ops_rwsem;
KERNEL_EXPORT void rtnl_lock(void);
KERNEL_EXPORT void rtnl_unlock(void);
KERNEL_EXPORT int __rtnl_link_register(struct rtnl_link_ops* ops);
KERNEL_EXPORT void __rtnl_link_unregister(struct rtnl_link_ops* ops);
KERNEL_EXPORT void rtnl_link_unregister(struct rtnl_link_ops* ops);

#define MODULE_ALIAS_RTNL_LINK(kind) MODULE_ALIAS("rtnl-link-" kind)
