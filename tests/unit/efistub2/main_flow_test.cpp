// The device steps inside a whole boot through the PE entry: video=efifb: from the load options,
// screen_info and the SETUP_PCI node in the page the kernel gets, the Apple calls before the exit
// from boot services, and the DMA quiesce only on request.
#include <cstring>
#include <map>

#include "include/setup_data.h"
#include "tests/unit/efistub2/device_test.h"

namespace {

using fake_uefi::fw;

class DeviceBoot : public DeviceTest {
protected:
    EFI_HANDLE image = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded = {};
    std::vector<uint16_t> options;

    fake_uefi::outcome boot(const std::string& cmdline)
    {
        image = fake_uefi::add_handle();
        fake_uefi::install(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
        options = u16(cmdline);
        loaded.LoadOptions = options.data();
        loaded.LoadOptionsSize = static_cast<uint32_t>(options.size() * 2);
        return fake_uefi::run([&] { (void)efi_image_entry(image, fake_uefi::systab()); });
    }
    size_t first_call(const std::string& name)
    {
        auto names = fake_uefi::call_names();
        return std::find(names.begin(), names.end(), name) - names.begin();
    }
};

TEST_F(DeviceBoot, DevicesReachTheKernelsPage)
{
    fake_uefi::gop* g = fake_uefi::add_gop({bgr_mode(1280, 800), bgr_mode(640, 480)}, 0, true);
    fake_uefi::pci_function* vga = fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2);
    fake_uefi::set_rom(vga, 0x9c00);
    fw().vendor = u"Apple";
    fw().vendor.push_back(0);
    fake_uefi::systab()->FirmwareVendor = reinterpret_cast<CHAR16*>(fw().vendor.data());
    fake_uefi::add_smbios()->records.push_back(fake_uefi::system_information({"Apple Inc.", "MacBookPro14,3"}, 2));
    fake_uefi::apple_set_os* apple = fake_uefi::add_apple_set_os(2);
    fw().before_call = [&](const std::string& name) {
        if (name == "ExitBootServices") {
            EXPECT_EQ(apple->calls.size(), 2u) << "the set-OS calls come before the exit";
        }
    };

    ASSERT_EQ(boot("nokaslr video=efifb:mode=1"), fake_uefi::outcome::entered_kernel);
    const boot_params& page = *fw().kernel_params;
    EXPECT_EQ(g->calls, (std::vector<std::string>{"query,1", "set,1"}));
    EXPECT_EQ(page.screen_info.orig_video_isVGA, 0x70);
    EXPECT_EQ(page.screen_info.lfb_width, 640);
    ASSERT_NE(page.hdr.setup_data, 0u);
    auto* rom = reinterpret_cast<const pci_setup_rom*>(page.hdr.setup_data);
    EXPECT_EQ(rom->type, SETUP_PCI);
    EXPECT_EQ(rom->len, 0x9c30u);
    EXPECT_EQ(std::memcmp(rom->romdata, vga->rom.data(), 0x9c00), 0);
    EXPECT_TRUE(fake_uefi::dev().disconnected.empty()) << "no quiesce unless asked";
    EXPECT_LT(first_call("SmbiosGetNext"), first_call("ExitBootServices"));
}

TEST_F(DeviceBoot, QuiesceOnRequest)
{
    fake_uefi::pci_function* bridge = fake_uefi::add_pci(0x8086, 0x7, 0x0604, 0, 0x1c);
    fake_uefi::pci_function* net = fake_uefi::add_pci(0x8086, 0x10d3, 0x0200, 1, 0);
    ASSERT_EQ(boot("nokaslr efi=disable_early_pci_dma"), fake_uefi::outcome::entered_kernel);
    EXPECT_EQ(bridge->writes, (std::vector<std::string>{"4,0x103"}));
    EXPECT_EQ(fake_uefi::dev().disconnected, (std::vector<EFI_HANDLE>{net->handle}));
    EXPECT_LT(first_call("DisconnectController"), first_call("ExitBootServices"));
    screen_info zero = {};
    EXPECT_EQ(std::memcmp(&fw().kernel_params->screen_info, &zero, sizeof zero), 0) << "no graphics at all";
}

// The firmware-visible steps of a boot that meets every step's peer, named from the call log: each
// call that belongs to one step names it, the others (pool and page work, map reads) belong to the
// step named last; the test kernel's unpack is marked where the double ran.
struct acceptance_protocol {
    EFI_MEMORY_ACCEPTANCE_PROTOCOL protocol;
};

EFIAPI EFI_STATUS accept_all(EFI_MEMORY_ACCEPTANCE_PROTOCOL*)
{
    EFI_STATUS status;
    (void)fake_uefi::enter("AcceptAllMemory", "", &status);
    return EFI_SUCCESS;
}

std::vector<std::string> flow_steps(const std::vector<std::string>& calls, size_t unpack_at, size_t cmdline_pool)
{
    // The call's text begins with prefix, followed by the GUID's text when one is given.
    auto has = [](const std::string& call, const std::string& prefix, const EFI_GUID* guid = nullptr) {
        return call.rfind(guid ? prefix + "(" + fake_uefi::guid_text(*guid) : prefix, 0) == 0;
    };
    const std::string cmdline_copy = "AllocatePool(2," + std::to_string(cmdline_pool) + ")";
    bool attribute_located = false;
    std::vector<std::string> steps;
    auto step = [&](const std::string& name) {
        if (steps.empty() || steps.back() != name)
            steps.push_back(name);
    };
    for (size_t i = 0; i <= calls.size(); i++) {
        if (i == unpack_at)
            step("unpack");
        if (i == calls.size())
            break;
        const std::string& c = calls[i];
        if (has(c, "HandleProtocol", &EFI_LOADED_IMAGE_PROTOCOL_GUID))
            step("loaded image");
        else if (c == cmdline_copy)
            step(attribute_located ? "options" : "load options");
        else if (has(c, "LocateProtocol", &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID)) {
            attribute_located = true;
            step("memory attribute");
        } else if (has(c, "AllocatePages(2,1,"))
            step("placement");
        else if (has(c, "LocateDevicePath", &EFI_LOAD_FILE2_PROTOCOL_GUID) || has(c, "LoadFile") ||
                 has(c, "InstallConfigurationTable", &RAVEX_EFI_INITRD_MEDIA_GUID))
            step("initrd");
        else if (has(c, "GetVariable(MemoryOverwriteRequestControl") ||
                 has(c, "SetVariable(MemoryOverwriteRequestControl"))
            step("memory overwrite");
        else if (has(c, "GetVariable(RandomSeed") || has(c, "SetVariable(RandomSeed") ||
                 has(c, "InstallConfigurationTable", &RANDOM_SEED_TABLE_GUID))
            step("seed table");
        else if (has(c, "GetVariable"))
            step("secure boot");
        else if (has(c, "GetEventLog") || has(c, "InstallConfigurationTable", &TPM_EVENT_LOG_TABLE_GUID))
            step("tpm log");
        else if (has(c, "LocateHandle", &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) ||
                 has(c, "HandleProtocol", &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) || has(c, "QueryMode") ||
                 has(c, "SetMode"))
            step("framebuffer");
        else if (has(c, "LocateHandle", &EFI_PCI_IO_PROTOCOL_GUID) ||
                 has(c, "HandleProtocol", &EFI_PCI_IO_PROTOCOL_GUID) || has(c, "PciRead") || has(c, "GetLocation"))
            step("pci roms");
        else if (has(c, "LocateProtocol", &EFI_SMBIOS_PROTOCOL_GUID) || has(c, "SmbiosGetNext") ||
                 has(c, "LocateProtocol", &APPLE_SET_OS_PROTOCOL_GUID))
            step("apple quirk");
        else if (has(c, "LocateProtocol", &MEMORY_ACCEPTANCE_PROTOCOL_GUID) || has(c, "AcceptAllMemory"))
            step("memory acceptance");
        else if (has(c, "InstallConfigurationTable", &STUB_MEMMAP_TABLE_GUID) || has(c, "ExitBootServices"))
            step("exit");
    }
    return steps;
}

TEST_F(DeviceBoot, EveryStepOfTheMainFlowInOrder)
{
    fake_uefi::rng* rng = fake_uefi::add_rng();
    fake_uefi::add_initrd_load_file2(std::vector<uint8_t>(5000, 0x42));
    fake_uefi::add_tcg2();
    fake_uefi::set_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, 7, {0});
    fake_uefi::set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, 7, std::vector<uint8_t>(64, 0xaa));
    fake_uefi::add_gop({bgr_mode(1280, 800)}, 0, true);
    fake_uefi::set_rom(fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2), 0x9c00);
    fw().vendor = u"Apple";
    fw().vendor.push_back(0);
    fake_uefi::systab()->FirmwareVendor = reinterpret_cast<CHAR16*>(fw().vendor.data());
    fake_uefi::add_smbios()->records.push_back(fake_uefi::system_information({"Apple Inc.", "MacBookPro14,3"}, 2));
    fake_uefi::apple_set_os* apple = fake_uefi::add_apple_set_os(2);
    acceptance_protocol acceptance = {{accept_all}};
    fake_uefi::install(fake_uefi::add_handle(), MEMORY_ACCEPTANCE_PROTOCOL_GUID, &acceptance);
    // Protocol calls that do not pass through the call log, counted when a boot service is called
    // (by the index its call gets in the log).
    std::map<size_t, size_t> rng_calls, apple_calls;
    fw().before_call = [&](const std::string&) {
        rng_calls[fw().calls.size()] = rng->calls.size();
        apple_calls[fw().calls.size()] = apple->calls.size();
    };

    const std::string cmdline = "console=ttyS0";
    ASSERT_EQ(boot(cmdline), fake_uefi::outcome::entered_kernel) << fake_uefi::console_text();
    const std::vector<std::string>& calls = fw().calls;
    EXPECT_EQ(flow_steps(calls, stub_doubles::doubles().unpack_at_call, cmdline.size() + 1),
              (std::vector<std::string>{"loaded image", "load options", "memory attribute", "options", "placement",
                                        "unpack", "initrd", "secure boot", "memory overwrite", "seed table", "tpm log",
                                        "framebuffer", "pci roms", "apple quirk", "memory acceptance", "exit"}));
    EXPECT_TRUE(fw().calls_after_exit.empty());

    // The placement's RNG bytes are drawn before its allocation, the seed table's after Secure Boot;
    // the set-OS calls come between the Apple lookup and the acceptance step.
    auto first = [&](const std::string& prefix) {
        for (size_t i = 0; i < calls.size(); i++)
            if (calls[i].rfind(prefix, 0) == 0)
                return i;
        ADD_FAILURE() << prefix;
        return calls.size() - 1;
    };
    EXPECT_EQ(rng_calls[first("AllocatePages(2,1,")], 1u);
    EXPECT_EQ(rng_calls[first("GetVariable(SecureBoot")], 1u);
    EXPECT_EQ(rng_calls[first("InstallConfigurationTable(" + fake_uefi::guid_text(RANDOM_SEED_TABLE_GUID))], 2u);
    EXPECT_EQ(rng->calls.size(), 2u);
    EXPECT_EQ(apple_calls[first("LocateProtocol(" + fake_uefi::guid_text(APPLE_SET_OS_PROTOCOL_GUID))], 0u);
    EXPECT_EQ(apple_calls[first("LocateProtocol(" + fake_uefi::guid_text(MEMORY_ACCEPTANCE_PROTOCOL_GUID))], 2u);
}

} // namespace
