// Fuzz target of the dummy module through the host kernel's network core: a load with a
// numdummies text, then link requests with attribute sets of any types and lengths (addresses
// among them), device calls (open, MTU, carrier, address changes, statistics, time-stamp
// information), transmissions and deletions, in the first namespace or new ones. A request the
// module accepts gives a device with the address it asked for; every packet is freed once; after
// the unload no device, kind or packet is left.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "modules/kernel/rtnetlink.h"
#include "tests/fakes/kernel/fake_kernel.h"
#include "tests/fakes/kernel/fake_net.h"
#include "tests/fuzz/common/fuzz_check.h"
#include "tests/fuzz/modules/module_image.h"

namespace {

std::vector<uint8_t> mac(FuzzedDataProvider& in)
{
    std::vector<uint8_t> a = in.ConsumeBytes<uint8_t>(6);
    a.resize(6);
    if (in.ConsumeBool())
        a[0] &= 0xfe; // mostly unicast
    return a;
}

bool valid_ether(const std::vector<uint8_t>& a)
{
    bool zero = true;
    for (uint8_t b : a)
        zero &= b == 0;
    return a.size() == 6 && !(a[0] & 1) && !zero;
}

std::vector<fk::link_attr> attributes(FuzzedDataProvider& in, const std::vector<uint8_t>** address)
{
    static constexpr uint16_t TYPES[] = {IFLA_ADDRESS, IFLA_BROADCAST, IFLA_IFNAME,
                                         IFLA_MTU,     IFLA_CARRIER,   IFLA_UNSPEC};
    std::vector<fk::link_attr> attrs;
    *address = nullptr;
    for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; n--) {
        fk::link_attr a;
        a.type = in.ConsumeIntegralInRange<int>(0, 7) ? in.PickValueInArray(TYPES)
                                                      : in.ConsumeIntegralInRange<uint16_t>(0, IFLA_MAX + 2);
        if (a.type == IFLA_ADDRESS && in.ConsumeBool()) {
            a.payload = mac(in);
        } else if (a.type == IFLA_IFNAME && in.ConsumeBool()) {
            const std::string name =
                in.ConsumeBool() ? "d" + std::to_string(in.ConsumeIntegralInRange<int>(0, 9)) : "dummy%d";
            a.payload.assign(name.begin(), name.end());
        } else if (a.type == IFLA_MTU && in.ConsumeBool()) {
            const uint32_t mtu = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
            a.payload.resize(4);
            std::memcpy(a.payload.data(), &mtu, 4);
        } else {
            a.payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
        }
        attrs.push_back(a);
    }
    // The core keeps the last attribute of each type.
    for (const fk::link_attr& a : attrs)
        if (a.type == IFLA_ADDRESS)
            *address = &a.payload;
    return attrs;
}

std::vector<net*> spaces;

net* pick_space(FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0 && spaces.size() < 3)
        spaces.push_back(fk::net_create());
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, spaces.size());
    return i == spaces.size() ? fk::init_net() : spaces[i];
}

net_device* pick_device(FuzzedDataProvider& in, net* ns)
{
    const std::vector<std::string> names = fk::netdev_names(ns);
    if (names.empty())
        return nullptr;
    return fk::netdev_get(ns, names[in.ConsumeIntegralInRange<size_t>(0, names.size() - 1)]);
}

void newlink(FuzzedDataProvider& in, net* ns)
{
    const std::vector<uint8_t>* address = nullptr;
    const std::vector<fk::link_attr> attrs = attributes(in, &address);
    const size_t before = fk::netdev_names(ns).size();
    const std::string kind = in.ConsumeIntegralInRange<int>(0, 15) ? "dummy" : in.ConsumeRandomLengthString(8);
    const int err = fk::rtnl_newlink(ns, kind, attrs);
    if (kind == "dummy" && address) {
        // The module's own checks of the address.
        if (address->size() != 6)
            FUZZ_CHECK(err == -EINVAL);
        else if (!valid_ether(*address))
            FUZZ_CHECK(err == -EADDRNOTAVAIL);
    }
    if (err != 0)
        return;
    FUZZ_CHECK(kind == "dummy");
    const std::vector<std::string> names = fk::netdev_names(ns);
    FUZZ_CHECK(names.size() >= before);
    if (address && names.size() == before + 1)
        for (const std::string& name : names) {
            net_device* dev = fk::netdev_get(ns, name);
            if (dev->addr_assign_type == NET_ADDR_SET && std::memcmp(dev->dev_addr, address->data(), 6) == 0)
                return;
        }
    FUZZ_CHECK(!address || names.size() != before + 1);
}

void device_call(FuzzedDataProvider& in, net* ns)
{
    net_device* dev = pick_device(in, ns);
    if (!dev)
        return;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        (void)fk::dev_open(dev);
        break;
    case 1:
        (void)fk::dev_set_mtu(dev, in.ConsumeIntegral<int>());
        break;
    case 2: {
        const bool on = in.ConsumeBool();
        if (fk::dev_change_carrier(dev, on) == 0)
            FUZZ_CHECK(fk::dev_carrier(dev) == on);
        break;
    }
    case 3: {
        const std::vector<uint8_t> a = mac(in);
        if (fk::dev_set_mac_address(dev, a.data()) == 0)
            FUZZ_CHECK(std::memcmp(dev->dev_addr, a.data(), 6) == 0 && valid_ether(a));
        break;
    }
    case 4:
        (void)fk::dev_get_stats(dev);
        break;
    case 5: {
        kernel_ethtool_ts_info info{};
        (void)fk::dev_ts_info(dev, info);
        break;
    }
    case 6: {
        const int cpu = in.ConsumeIntegralInRange<int>(0, fk::NR_CPUS - 1);
        fk::cpu_scope on_cpu(cpu);
        const uint64_t sent = fk::dev_get_stats(dev).tx_packets;
        std::vector<uint32_t> frags(in.ConsumeIntegralInRange<size_t>(0, 3));
        for (uint32_t& f : frags)
            f = in.ConsumeIntegralInRange<uint32_t>(0, 9000);
        sk_buff* skb =
            fk::skb_create(in.ConsumeIntegralInRange<uint32_t>(0, 9000), frags, in.ConsumeIntegral<uint8_t>());
        const std::string name = dev->name;
        if (fk::dev_queue_xmit(ns, name, skb) == NETDEV_TX_OK)
            FUZZ_CHECK(fk::dev_get_stats(fk::netdev_get(ns, name)).tx_packets == sent + 1);
        break;
    }
    default:
        (void)fk::rtnl_dellink(ns, dev->name);
        break;
    }
}

// numdummies: small numbers in any base, sometimes words that are none.
std::string count_text(FuzzedDataProvider& in)
{
    const int v = in.ConsumeIntegralInRange<int>(-2, 8);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return "0x" + std::to_string(v);
    case 1: {
        std::string word = in.ConsumeRandomLengthString(8);
        for (char& c : word)
            if (c == ' ' || c == 0 || (c >= '0' && c <= '9'))
                c = 'x'; // no number a load could take for thousands of devices
        return word;
    }
    default:
        return std::to_string(v);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fk::fault_clear();
    const uint64_t bad_calls = fk::bad_calls();
    spaces.clear();
    const std::string args = in.ConsumeBool() ? "numdummies=" + count_text(in) : "";
    const int loaded = module_image::load("dummy", args);
    if (loaded == 0) {
        for (int n = 0; n < 24 && in.remaining_bytes(); n++) {
            net* ns = pick_space(in);
            if (in.ConsumeIntegralInRange<int>(0, 2) == 0)
                newlink(in, ns);
            else
                device_call(in, ns);
        }
        FUZZ_CHECK(fk::module_unload("dummy") == 0);
    }
    for (net* ns : spaces)
        fk::net_destroy(ns);
    FUZZ_CHECK(fk::netdev_count() == 0 && fk::link_kinds() == 0);
    FUZZ_CHECK(fk::bad_calls() == bad_calls);
    const fk::skb_counters s = fk::skb_stats();
    FUZZ_CHECK(s.created == s.consumed + s.dropped);
    fk::log_clear();
    return 0;
}
