// Drives the dummy module through the fake network core.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>

#include "modules/kernel/rtnetlink.h"
#include "tests/fakes/kernel/fake_kernel.h"
#include "tests/fakes/kernel/fake_net.h"

namespace dummy_test {

using names = std::vector<std::string>;
using bytes = std::vector<uint8_t>;

// Gives each test a fake kernel with no fault armed, and at teardown unloads the module, destroys
// the extra namespaces and checks that no device, link kind or packet is left behind. The bad-call
// count is compared with the one sampled at setup, so a test answers for its own misuse and not
// for an earlier test's.
class dummy : public ::testing::Test {
protected:
    void SetUp() override
    {
        fk::fault_clear();
        bad_calls = fk::bad_calls();
    }

    void TearDown() override
    {
        // A test may have unloaded the module itself, or made its load fail.
        if (fk::module_loaded("dummy")) {
            EXPECT_EQ(fk::module_unload("dummy"), 0);
        }
        fk::fault_clear();
        for (auto* ns : spaces)
            fk::net_destroy(ns);
        EXPECT_EQ(fk::netdev_count(), 0u);
        EXPECT_EQ(fk::link_kinds(), 0u);
        EXPECT_EQ(fk::bad_calls(), bad_calls);
        auto s = fk::skb_stats();
        EXPECT_EQ(s.created, s.consumed + s.dropped); // every packet was freed once
    }

    void load(const char* args = "") { ASSERT_EQ(fk::module_load("dummy", args), 0); }

    net* space()
    {
        // The fixture owns the namespace and destroys it in TearDown, after the module has been
        // unloaded.
        spaces.push_back(fk::net_create());
        return spaces.back();
    }

    // A null ns stands for the initial namespace.
    net_device* dev(const char* name, net* ns = nullptr) { return fk::netdev_get(ns ? ns : fk::init_net(), name); }

    std::vector<net*> spaces;
    uint64_t bad_calls = 0;
};

inline fk::link_attr address(const bytes& mac) { return {IFLA_ADDRESS, mac}; }
inline fk::link_attr ifname(const std::string& name) { return {IFLA_IFNAME, bytes(name.begin(), name.end())}; }

} // namespace dummy_test
