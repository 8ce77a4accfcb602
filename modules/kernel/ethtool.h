// ethtool operations of a network device.
#pragma once
#include "modules/kernel/netdevice.h"

// Lets a driver answer ethtool queries through a table of callbacks that receive the device and,
// for timestamping, a record to fill.
constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1;
constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 1u << 3;
constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 1u << 4;

struct kernel_ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    // Index of the device's PTP clock, or -1 when it has none.
    s32 phc_index;
    u32 tx_types;
    u32 rx_filters;
};

struct ethtool_ops {
    u32 (*get_link)(struct net_device* dev);
    int (*get_ts_info)(struct net_device* dev, struct kernel_ethtool_ts_info* info);
};

KERNEL_EXPORT int ethtool_op_get_ts_info(struct net_device* dev, struct kernel_ethtool_ts_info* info);
