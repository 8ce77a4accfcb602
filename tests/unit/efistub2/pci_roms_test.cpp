// SETUP_PCI nodes: size limits, node layout, chain append and per-device failures.
#include <cstring>

#include "include/setup_data.h"
#include "tests/unit/efistub2/device_test.h"

namespace {

// Runs efi_setup_pci_roms on simulated devices and checks the SETUP_PCI nodes it links into the
// boot parameters. A test gives devices a ROM with set_rom, optionally prepares a loader's chain
// or a failure, then calls run_step, which also compares the remaining pool blocks with the nodes
// found. The chain starts at params.hdr.setup_data and is linked by addresses, with 0 as its end;
// nodes() collects the ROM entries from it in chain order.
class PciRoms : public DeviceTest {
protected:
    boot_params params = {};
    // Entries of other types are walked through but left out, so a loader's own nodes do not
    // count. The walk stops at a zero next and must not be used on a circular chain.
    std::vector<pci_setup_rom*> nodes()
    {
        std::vector<pci_setup_rom*> out;
        for (uint64_t n = params.hdr.setup_data; n; n = reinterpret_cast<setup_data*>(n)->next)
            if (reinterpret_cast<setup_data*>(n)->type == SETUP_PCI)
                out.push_back(reinterpret_cast<pci_setup_rom*>(n));
        return out;
    }
    // Equal counts mean that the handle list was freed and that no node was allocated and then
    // left unlinked. The check holds for a skipped device too.
    void run_step()
    {
        efi_setup_pci_roms(&params);
        EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), nodes().size()) << "only the nodes stay allocated";
    }
};

TEST_F(PciRoms, NoPciDevicesNoNodeNoMessage)
{
    run_step();
    EXPECT_EQ(params.hdr.setup_data, 0u);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u);
}

TEST_F(PciRoms, TwoRomsAreChainedInHandleOrder)
{
    fake_uefi::pci_function* a = fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2, 0);
    fake_uefi::set_rom(a, 0x8000);
    // A device without a ROM between the two others must leave no gap or empty node in the chain.
    fake_uefi::add_pci(0x8086, 0x10d3, 0x0200, 0, 3, 0); // no ROM
    fake_uefi::pci_function* b = fake_uefi::add_pci(0x1af4, 0x1000, 0x0200, 2, 5, 1);
    b->segment = 1;
    fake_uefi::set_rom(b, 0x10000);
    run_step();
    auto n = nodes();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(params.hdr.setup_data, reinterpret_cast<uint64_t>(n[0]));
    EXPECT_EQ(n[0]->next, reinterpret_cast<uint64_t>(n[1]));
    EXPECT_EQ(n[1]->next, 0u);
    // len does not count the node's own next, type and len header, as the boot protocol defines
    // it. The device fields ahead of the image take 0x30 bytes, so 0x8000 + 0x30 = 0x8030, while
    // pcilen is the bare image size.
    EXPECT_EQ(n[0]->len, 0x8030u);
    EXPECT_EQ(n[1]->len, 0x10030u);
    EXPECT_EQ(n[0]->vendor, 0x1234);
    EXPECT_EQ(n[0]->devid, 0x1111);
    EXPECT_EQ(n[0]->pcilen, 0x8000u);
    EXPECT_EQ((std::vector<uint64_t>{n[1]->segment, n[1]->bus, n[1]->device, n[1]->function}),
              (std::vector<uint64_t>{1, 2, 5, 1}));
    // Firmware does not promise cleared pool memory, so this field has to be written explicitly.
    EXPECT_EQ(n[1]->_zero, 0u);
    EXPECT_EQ(std::memcmp(n[0]->romdata, a->rom.data(), 0x8000), 0);
    EXPECT_EQ(std::memcmp(n[1]->romdata, b->rom.data(), 0x10000), 0);
    EXPECT_EQ(n[0]->romdata[0], 0x55);
    EXPECT_EQ(n[0]->romdata[1], 0xaa);
    EXPECT_EQ(console(), "");
}

// One device's ROM size, whether its image pointer is cleared although the size is set, and
// whether a node is expected.
struct size_case {
    size_t size;
    bool null_image;
    bool node;
};

class PciRomSize : public PciRoms, public ::testing::WithParamInterface<size_case> {};

TEST_P(PciRomSize, Limits)
{
    fake_uefi::pci_function* p = fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2, 0);
    fake_uefi::set_rom(p, GetParam().size);
    if (GetParam().null_image)
        p->protocol.RomImage = nullptr;
    run_step();
    EXPECT_EQ(nodes().size(), GetParam().node ? 1u : 0u) << GetParam().size;
}

// Both ends of the accepted range are inclusive: 1 byte and 0x1000000 bytes (16 MiB) give a node,
// 0 and 0x1000001 do not. A null image is refused even with a valid size of 0x200.
INSTANTIATE_TEST_SUITE_P(Sizes, PciRomSize,
                         ::testing::Values(size_case{0, false, false}, size_case{1, false, true},
                                           size_case{0x200, true, false}, size_case{0x1000000, false, true},
                                           size_case{0x1000001, false, false}));

// The new node goes behind the last entry, so the loader's head pointer and first link stay as
// they were.
TEST_F(PciRoms, AppendsBehindALoadersChain)
{
    setup_data first = {}, second = {};
    first.type = SETUP_EFI;
    first.next = reinterpret_cast<uint64_t>(&second);
    second.type = SETUP_RNG_SEED;
    params.hdr.setup_data = reinterpret_cast<uint64_t>(&first);
    fake_uefi::set_rom(fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2, 0), 0x200);
    run_step();
    auto n = nodes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(first.next, reinterpret_cast<uint64_t>(&second));
    EXPECT_EQ(second.next, reinterpret_cast<uint64_t>(n[0]));
}

// A loader's chain that never ends gets no ROM nodes (there is no end to append them at), and the
// step still returns.
TEST_F(PciRoms, ChainWithoutEndGetsNoNodes)
{
    // Two entries that point at each other: neither next is ever 0. Both links must come out
    // unchanged.
    setup_data first = {}, second = {};
    first.next = reinterpret_cast<uint64_t>(&second);
    second.next = reinterpret_cast<uint64_t>(&first);
    params.hdr.setup_data = reinterpret_cast<uint64_t>(&first);
    fake_uefi::set_rom(fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2, 0), 0x200);
    efi_setup_pci_roms(&params); // not run_step: its node listing would walk the loop
    EXPECT_EQ(first.next, reinterpret_cast<uint64_t>(&second));
    EXPECT_EQ(second.next, reinterpret_cast<uint64_t>(&first));
    EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u);
}

// The name selects the injected failure in the test body and labels a failing assertion.
struct failure_case {
    const char* what;
    const char* message;
};

class PciRomFailure : public PciRoms, public ::testing::WithParamInterface<failure_case> {};

// The failing device comes first and a good one second, so the surviving node with vendor 0x1af4
// proves that the loop went on. The pool check in run_step shows that nothing stays allocated for
// the failed device.
TEST_P(PciRomFailure, SkipsOnlyThatDevice)
{
    const failure_case& c = GetParam();
    fake_uefi::pci_function* bad = fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2, 0);
    fake_uefi::set_rom(bad, 0x400);
    fake_uefi::set_rom(fake_uefi::add_pci(0x1af4, 0x1000, 0x0200, 0, 4, 0), 0x200);
    std::string what = c.what;
    if (what == "vendor")
        bad->failing_reads.insert(0);
    else if (what == "devid")
        bad->failing_reads.insert(2);
    else if (what == "location")
        bad->location_fails = true;
    else // the first node's allocation (the handle list comes first)
        fake_uefi::fw().before_call = [n = 0](const std::string& name) mutable {
            if (name == "AllocatePool" && ++n == 2)
                fake_uefi::fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
        };
    run_step();
    auto n = nodes();
    ASSERT_EQ(n.size(), 1u) << c.what;
    EXPECT_EQ(n[0]->vendor, 0x1af4);
    EXPECT_EQ(console(), std::string(c.message).empty() ? "" : "EFI stub: " + std::string(c.message));
}

INSTANTIATE_TEST_SUITE_P(Failures, PciRomFailure,
                         ::testing::Values(failure_case{"vendor", "ERROR: Failed to read rom->vendor\n"},
                                           failure_case{"devid", "ERROR: Failed to read rom->devid\n"},
                                           failure_case{"location", ""},
                                           failure_case{"allocation", "ERROR: Failed to allocate memory for 'rom'\n"}));

// Three runs on the same device fail at different stages: allocating the handle list, filling it
// after the sizing call, and fetching the device's protocol. None may link a node, and run_step
// checks for leaks after each.
TEST_F(PciRoms, HandleListFailures)
{
    fake_uefi::set_rom(fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2, 0), 0x200);
    fake_uefi::fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    run_step();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n");
    fake_uefi::fw().script["LocateHandle"] = {EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR};
    run_step();
    fake_uefi::fw().script["HandleProtocol"] = {EFI_UNSUPPORTED};
    run_step();
    EXPECT_EQ(nodes().size(), 0u);
}

} // namespace
