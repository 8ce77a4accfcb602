// Ethernet devices: defaults, addresses and the kernel's Ethernet helpers.
#pragma once
#include "modules/kernel/netdevice.h"

// Checks and generates Ethernet addresses; eth_hw_addr_random builds one in a local buffer and
// hands it to dev_addr_mod instead of writing dev_addr directly.
constexpr int ETH_ALEN = 6;
constexpr int ETH_HLEN = 14;

KERNEL_EXPORT void ether_setup(struct net_device* dev);
KERNEL_EXPORT int eth_mac_addr(struct net_device* dev, void* p);
KERNEL_EXPORT int eth_validate_addr(struct net_device* dev);
KERNEL_EXPORT void get_random_bytes(void* buf, size_t len);

inline bool is_multicast_ether_addr(const u8* addr) { return addr[0] & 0x01; }
inline bool is_zero_ether_addr(const u8* addr)
{
    return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}
inline bool is_valid_ether_addr(const u8* addr) { return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr); }

// A random unicast, locally administered address.
inline void eth_random_addr(u8* addr)
{
    get_random_bytes(addr, ETH_ALEN);
    // Clearing bit 0 makes the address unicast and setting bit 1 makes it local, so it is also
    // never all zero: 0x01 becomes 0x00, then 0x02.
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
}

inline void eth_hw_addr_random(struct net_device* dev)
{
    u8 addr[ETH_ALEN];
    dev->addr_assign_type = NET_ADDR_RANDOM;
    eth_random_addr(addr);
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
}
