// Socket buffers and the transmit path of the fake network core.
#include <cerrno>
#include <cstring>

#include "modules/kernel/rtnetlink.h"
#include "tests/fakes/kernel/internal.h"
#include "tests/fakes/kernel/net_internal.h"

namespace fk {
namespace {

// Builds socket buffers, sends them through a driver and counts how they end. dev_queue_xmit takes
// over the buffer and finds the device through with_device, which keeps the device lists held
// while xmit_one checks that the device is up and runs ndo_start_xmit as an atomic section.
// Buffers released by consume_skb count as consumed, those released by kfree_skb as dropped.
std::atomic<uint64_t> created, consumed, dropped, sw_timestamps, clone_checks;

void free_skb(sk_buff* skb)
{
    delete[] skb->head;
    delete skb;
}

void kfree_skb(sk_buff* skb)
{
    dropped++;
    free_skb(skb);
}

struct xmit_call {
    sk_buff* skb;
    int ret;
};

void xmit_atomic(void* arg)
{
    auto* call = static_cast<xmit_call*>(arg);
    net_device* dev = call->skb->dev;
    call->ret = dev->netdev_ops->ndo_start_xmit(call->skb, dev);
}

int xmit_one(net_device* dev, void* arg)
{
    auto* call = static_cast<xmit_call*>(arg);
    if (!(dev->flags & IFF_UP)) {
        kfree_skb(call->skb);
        return -ENETDOWN;
    }
    call->skb->dev = dev;
    // Transmit runs with bottom halves off: nothing in it may sleep.
    if (dev->lltx) {
        run_atomic(xmit_atomic, call);
    } else {
        std::lock_guard g(core_of(dev)->tx_lock);
        run_atomic(xmit_atomic, call);
    }
    return call->ret;
}

} // namespace

sk_buff* skb_create(uint32_t linear, const std::vector<uint32_t>& frags, uint8_t tx_flags)
{
    auto* skb = new sk_buff{};
    uint32_t end = (linear + 63) & ~63u;
    skb->head = new uint8_t[end + sizeof(skb_shared_info)]();
    skb->data = skb->head;
    skb->end = end;
    skb_shared_info* sh = skb_shinfo(skb);
    sh->tx_flags = tx_flags;
    sh->nr_frags = static_cast<uint8_t>(frags.size());
    skb->len = linear;
    for (size_t i = 0; i < frags.size() && i < MAX_SKB_FRAGS; i++) {
        sh->frags[i].size = frags[i];
        skb->len += frags[i];
        skb->data_len += frags[i];
    }
    created++;
    return skb;
}

skb_counters skb_stats()
{
    return {created.load(), consumed.load(), dropped.load(), sw_timestamps.load(), clone_checks.load()};
}

int dev_queue_xmit(net* ns, const std::string& name, sk_buff* skb)
{
    xmit_call call{skb, 0};
    int ret = with_device(ns, name, xmit_one, &call);
    if (ret == -ENODEV)
        kfree_skb(skb);
    return ret;
}

} // namespace fk

extern "C" void consume_skb(struct sk_buff* skb)
{
    fk::consumed++;
    fk::free_skb(skb);
}

extern "C" void skb_clone_tx_timestamp(struct sk_buff*) { fk::clone_checks++; }

extern "C" void skb_tstamp_tx(struct sk_buff*, struct skb_shared_hwtstamps* hwtstamps)
{
    if (!hwtstamps)
        fk::sw_timestamps++;
}
