// Socket buffers: a linear part and page fragments, with shared information at the buffer's end.
#pragma once
#include "modules/kernel/types.h"

struct net_device;
struct sk_buff;

constexpr int MAX_SKB_FRAGS = 17;
constexpr u8 SKBTX_HW_TSTAMP = 1 << 0;
constexpr u8 SKBTX_SW_TSTAMP = 1 << 1;

struct skb_frag {
    void* page;
    u32 offset;
    u32 size;
};

struct skb_shared_info {
    u8 flags;
    u8 tx_flags;
    u8 nr_frags;
    struct sk_buff* frag_list;
    struct skb_frag frags[MAX_SKB_FRAGS];
};

struct skb_shared_hwtstamps {
    s64 hwtstamp;
};

struct sk_buff {
    struct net_device* dev;
    void* sk;
    u32 len;      // all of it: the linear part and the fragments
    u32 data_len; // the fragments
    u16 protocol;
    u8* head;
    u8* data;
    u32 end; // offset of the shared information from head
};

inline struct skb_shared_info* skb_shinfo(const struct sk_buff* skb)
{
    return reinterpret_cast<struct skb_shared_info*>(skb->head + skb->end);
}

KERNEL_EXPORT void skb_clone_tx_timestamp(struct sk_buff* skb);
KERNEL_EXPORT void skb_tstamp_tx(struct sk_buff* orig_skb, struct skb_shared_hwtstamps* hwtstamps);
KERNEL_EXPORT void consume_skb(struct sk_buff* skb);

// The driver's transmit timestamp hook: a clone for hardware stamping, a software stamp on request.
inline void skb_tx_timestamp(struct sk_buff* skb)
{
    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
}
