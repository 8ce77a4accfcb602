// The device steps inside a whole boot through the PE entry: video=efifb: from the load options,
// screen_info and the SETUP_PCI node in the page the kernel gets, the Apple calls before the exit
// from boot services, and the DMA quiesce only on request.
#include <cstring>

#include "include/setup_data.h"
#include "tests/unit/efistub2/device_test.h"

namespace {

using fake_uefi::fw;

class DeviceBoot : public DeviceTest {
protected:
    EFI_HANDLE image = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded = {};
    std::vector<uint16_t> options;

    fake_uefi::outcome boot(const std::string &cmdline)
    {
        image = fake_uefi::add_handle();
        fake_uefi::install(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
        options = u16(cmdline);
        loaded.LoadOptions = options.data();
        loaded.LoadOptionsSize = static_cast<uint32_t>(options.size() * 2);
        return fake_uefi::run([&] { (void)efi_image_entry(image, fake_uefi::systab()); });
    }
    size_t first_call(const std::string &name)
    {
        auto names = fake_uefi::call_names();
        return std::find(names.begin(), names.end(), name) - names.begin();
    }
};

TEST_F(DeviceBoot, DevicesReachTheKernelsPage)
{
    fake_uefi::gop *g = fake_uefi::add_gop({bgr_mode(1280, 800), bgr_mode(640, 480)}, 0, true);
    fake_uefi::pci_function *vga = fake_uefi::add_pci(0x1234, 0x1111, 0x0300, 0, 2);
    fake_uefi::set_rom(vga, 0x9c00);
    fw().vendor = u"Apple";
    fw().vendor.push_back(0);
    fake_uefi::systab()->FirmwareVendor = reinterpret_cast<CHAR16 *>(fw().vendor.data());
    fake_uefi::add_smbios()->records.push_back(fake_uefi::system_information({"Apple Inc.", "MacBookPro14,3"}, 2));
    fake_uefi::apple_set_os *apple = fake_uefi::add_apple_set_os(2);
    fw().before_call = [&](const std::string &name) {
        if (name == "ExitBootServices") {
            EXPECT_EQ(apple->calls.size(), 2u) << "the set-OS calls come before the exit";
        }
    };

    ASSERT_EQ(boot("nokaslr video=efifb:mode=1"), fake_uefi::outcome::entered_kernel);
    const boot_params &page = *fw().kernel_params;
    EXPECT_EQ(g->calls, (std::vector<std::string>{"query,1", "set,1"}));
    EXPECT_EQ(page.screen_info.orig_video_isVGA, 0x70);
    EXPECT_EQ(page.screen_info.lfb_width, 640);
    ASSERT_NE(page.hdr.setup_data, 0u);
    auto *rom = reinterpret_cast<const pci_setup_rom *>(page.hdr.setup_data);
    EXPECT_EQ(rom->type, SETUP_PCI);
    EXPECT_EQ(rom->len, 0x9c30u);
    EXPECT_EQ(std::memcmp(rom->romdata, vga->rom.data(), 0x9c00), 0);
    EXPECT_TRUE(fake_uefi::dev().disconnected.empty()) << "no quiesce unless asked";
    EXPECT_LT(first_call("SmbiosGetNext"), first_call("ExitBootServices"));
}

TEST_F(DeviceBoot, QuiesceOnRequest)
{
    fake_uefi::pci_function *bridge = fake_uefi::add_pci(0x8086, 0x7, 0x0604, 0, 0x1c);
    fake_uefi::pci_function *net = fake_uefi::add_pci(0x8086, 0x10d3, 0x0200, 1, 0);
    ASSERT_EQ(boot("nokaslr efi=disable_early_pci_dma"), fake_uefi::outcome::entered_kernel);
    EXPECT_EQ(bridge->writes, (std::vector<std::string>{"4,0x103"}));
    EXPECT_EQ(fake_uefi::dev().disconnected, (std::vector<EFI_HANDLE>{net->handle}));
    EXPECT_LT(first_call("DisconnectController"), first_call("ExitBootServices"));
    screen_info zero = {};
    EXPECT_EQ(std::memcmp(&fw().kernel_params->screen_info, &zero, sizeof zero), 0) << "no graphics at all";
}

} // namespace
