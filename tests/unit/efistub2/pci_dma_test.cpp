// PCI DMA quiesce: the disconnect pass (devices behind bridges, display controllers excepted)
// and the bus-master pass over PCI-to-PCI bridges.
#include "tests/unit/efistub2/device_test.h"

namespace {

using fake_uefi::pci_function;

// Runs efi_pci_bridges_stop_dma over simulated PCI functions and checks what it disconnected,
// wrote and printed. The tests add functions, set their failure flags or config bytes, then call
// quiesce; the fake keeps the disconnected handles, the config writes and the order of firmware
// calls for the checks that follow. Scripted firmware statuses drive the handle-list failures. The
// last test goes through exit_boot instead, where the pass depends on a command line option and
// has to precede the final memory map.
constexpr uint16_t NETWORK = 0x0200, VGA = 0x0300, BRIDGE = 0x0604, OTHER_DISPLAY = 0x0380;

class PciDma : public DeviceTest {
protected:
    bool disconnected(const pci_function* p)
    {
        auto& d = fake_uefi::dev().disconnected;
        return std::find(d.begin(), d.end(), p->handle) != d.end();
    }
    // Doubles as a leak check: no EfiLoaderData pool block may remain once the pass returns, and
    // that holds for the failure paths as well.
    void quiesce()
    {
        efi_pci_bridges_stop_dma();
        EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u);
    }
};

TEST_F(PciDma, NoHandlesNothingPrintedNothingAllocated)
{
    quiesce();
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u);
}

// The expected rule is a bus number other than 0 and a class other than VGA. So 0x0300 on bus 1
// stays connected while 0x0380 on the same bus does not, and a bridge that itself sits behind a
// bridge is disconnected like any other device.
TEST_F(PciDma, DisconnectsOnlyDevicesBehindBridges)
{
    pci_function* root_port = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1c);
    pci_function* net_bus0 = fake_uefi::add_pci(0x8086, 0x10d3, NETWORK, 0, 3);
    pci_function* net_bus3 = fake_uefi::add_pci(0x8086, 0x10d3, NETWORK, 3, 0);
    pci_function* vga_bus1 = fake_uefi::add_pci(0x1234, 0x1111, VGA, 1, 0);
    pci_function* display_bus1 = fake_uefi::add_pci(0x1234, 0x1112, OTHER_DISPLAY, 1, 1);
    pci_function* bridge_bus1 = fake_uefi::add_pci(0x8086, 0x8, BRIDGE, 1, 2);
    pci_function* unreadable = fake_uefi::add_pci(0x8086, 0x10d3, NETWORK, 4, 0);
    // This function and the next sit on buses 4 and 5 and would otherwise be treated like
    // net_bus3. A failed class read or location query must leave the function connected.
    unreadable->failing_reads.insert(PCI_CLASS_DEVICE);
    pci_function* lost = fake_uefi::add_pci(0x8086, 0x10d3, NETWORK, 5, 0);
    lost->location_fails = true;
    quiesce();
    EXPECT_FALSE(disconnected(root_port));
    EXPECT_FALSE(disconnected(net_bus0));
    EXPECT_TRUE(disconnected(net_bus3));
    EXPECT_FALSE(disconnected(vga_bus1));
    EXPECT_TRUE(disconnected(display_bus1));
    EXPECT_TRUE(disconnected(bridge_bus1));
    EXPECT_FALSE(disconnected(unreadable));
    EXPECT_FALSE(disconnected(lost));
    for (auto& c : fake_uefi::fw().calls)
        if (c.rfind("DisconnectController", 0) == 0) {
            EXPECT_EQ(c, "DisconnectController(all)");
        }
}

TEST_F(PciDma, ClearsOnlyTheBusMasterBitOfBridges)
{
    pci_function* on = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1c);
    pci_function* off = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1d);
    // Bit 2 is already clear here, so there is nothing to change and no write may happen.
    off->config[PCI_COMMAND] = 0x03;
    pci_function* net = fake_uefi::add_pci(0x8086, 0x10d3, NETWORK, 1, 0);
    pci_function* deep = fake_uefi::add_pci(0x8086, 0x8, BRIDGE, 2, 0);
    quiesce();
    // The command word starts as 0x107; without the bus-master bit (0x4) it is 0x103, written at
    // config offset 4. The other bits must survive.
    EXPECT_EQ(on->writes, (std::vector<std::string>{"4,0x103"}));
    EXPECT_TRUE(off->writes.empty());
    EXPECT_TRUE(net->writes.empty());
    EXPECT_EQ(fake_uefi::config16(net, PCI_COMMAND), 0x107);
    EXPECT_EQ(deep->writes, (std::vector<std::string>{"4,0x103"}));
    EXPECT_EQ(console(), "");
}

TEST_F(PciDma, DisconnectPassComesFirst)
{
    fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1c);
    fake_uefi::add_pci(0x8086, 0x10d3, NETWORK, 1, 0);
    quiesce();
    auto names = fake_uefi::call_names();
    auto disconnect = std::find(names.begin(), names.end(), "DisconnectController");
    auto write = std::find(names.begin(), names.end(), "PciWrite");
    // A missing write would leave its iterator at the end, and the order check below would then
    // pass without proving anything.
    ASSERT_NE(disconnect, names.end());
    ASSERT_NE(write, names.end());
    EXPECT_LT(disconnect, write);
}

TEST_F(PciDma, FailedWriteIsReportedAndTheOthersStillHandled)
{
    pci_function* a = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1c);
    a->write_fails = true;
    pci_function* b = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1d);
    pci_function* c = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1e);
    // An unreadable command register gives no value to write back. The bridge is skipped silently,
    // so the console holds the one line caused by the failed write.
    c->failing_reads.insert(PCI_COMMAND);
    quiesce();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
    EXPECT_EQ(b->writes, (std::vector<std::string>{"4,0x103"}));
    EXPECT_TRUE(c->writes.empty());
}

// Statuses injected into successive LocateHandle and AllocatePool calls; an empty list injects
// none. The message leaves out the "EFI stub: " prefix, and an empty one means nothing is printed.
struct locate_case {
    std::deque<EFI_STATUS> locate, allocate;
    const char* message;
};

class PciDmaLocate : public PciDma, public ::testing::WithParamInterface<locate_case> {};

TEST_P(PciDmaLocate, HandleListFailures)
{
    pci_function* bridge = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1c);
    fake_uefi::fw().script["LocateHandle"] = GetParam().locate;
    fake_uefi::fw().script["AllocatePool"] = GetParam().allocate;
    quiesce();
    EXPECT_TRUE(bridge->writes.empty());
    std::string message = GetParam().message;
    EXPECT_EQ(console(), message.empty() ? "" : "EFI stub: " + message);
}

// The first LocateHandle call asks for the size and normally answers EFI_BUFFER_TOO_SMALL.
// EFI_NOT_FOUND or EFI_SUCCESS there ends the pass quietly, while another error is reported. The
// last row lets the sizing call through and fails the second one.
INSTANTIATE_TEST_SUITE_P(
    Failures, PciDmaLocate,
    ::testing::Values(locate_case{{EFI_NOT_FOUND}, {}, ""}, locate_case{{EFI_SUCCESS}, {}, ""},
                      locate_case{{EFI_DEVICE_ERROR}, {}, "ERROR: Failed to locate PCI I/O handles'\n"},
                      locate_case{{}, {EFI_OUT_OF_RESOURCES}, "ERROR: Failed to allocate memory for 'pci_handle'\n"},
                      locate_case{
                          {EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR}, {}, "ERROR: Failed to locate PCI I/O handles'\n"}));

class PciDmaExit : public DeviceTest {
protected:
    boot_params params = {};
    stub_exit_context context = {&params, &params.efi_info};
};

TEST_F(PciDmaExit, OnlyOnRequestAndBeforeTheFinalMap)
{
    pci_function* bridge = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1c);
    EFI_STATUS status = EFI_ABORTED;
    ASSERT_EQ(fake_uefi::run([&] { status = exit_boot(nullptr, &context); }), fake_uefi::outcome::returned);
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_TRUE(bridge->writes.empty()) << "not asked for";

    // The second boot needs a fresh fake: the call log must not contain the first boot's memory
    // map reads, and both the system table pointer and the bridge have to be set up again.
    fake_uefi::reset();
    fake_uefi::reset_devices();
    efi_systab_ptr = fake_uefi::systab();
    bridge = fake_uefi::add_pci(0x8086, 0x7, BRIDGE, 0, 0x1c);
    ASSERT_EQ(efi_scan_cmdline_options("efi=disable_early_pci_dma"), EFI_SUCCESS);
    ASSERT_EQ(fake_uefi::run([&] { status = exit_boot(nullptr, &context); }), fake_uefi::outcome::returned);
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(bridge->writes, (std::vector<std::string>{"4,0x103"}));
    auto names = fake_uefi::call_names();
    auto write = std::find(names.begin(), names.end(), "PciWrite");
    // The base of a reverse iterator points one past its element, so last_map - 1 is the last
    // GetMemoryMap call itself.
    auto last_map = std::find(names.rbegin(), names.rend(), "GetMemoryMap").base();
    EXPECT_LT(write, last_map - 1) << "quiesced before the final memory map is read";
}

} // namespace
