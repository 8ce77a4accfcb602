// SMBIOS record and string lookup; the Apple vendor and model rules and the order of the set-OS
// calls.
#include "tests/unit/efistub2/device_test.h"

namespace {

class AppleSetOs : public DeviceTest {
protected:
    void set_vendor(const std::u16string& vendor)
    {
        fake_uefi::fw().vendor = vendor;
        fake_uefi::fw().vendor.push_back(0);
        fake_uefi::systab()->FirmwareVendor = reinterpret_cast<CHAR16*>(fake_uefi::fw().vendor.data());
    }
    fake_uefi::apple_set_os* apple_machine(const std::string& product, uint64_t version)
    {
        set_vendor(u"Apple");
        fake_uefi::smbios* s = fake_uefi::add_smbios();
        s->records.push_back({0, 4, 0, 0, 0}); // a BIOS record first: the lookup filters by type
        s->records.push_back(fake_uefi::system_information({"Apple Inc.", product, "1.0"}, 2));
        return fake_uefi::add_apple_set_os(version);
    }
    size_t set_os_lookups() { return fake_uefi::count_calls("LocateProtocol") - smbios_lookups(); }
    size_t smbios_lookups() { return fake_uefi::count_calls("SmbiosGetNext") ? 1 : 0; }
};

TEST_F(AppleSetOs, VendorThenVersionFromVersion2)
{
    fake_uefi::apple_set_os* a = apple_machine("MacBookPro16,4", 2);
    efi_apple_set_os();
    EXPECT_EQ(a->calls, (std::vector<std::string>{"vendor:Apple Inc.", "version:Mac OS X 10.9"}));
    EXPECT_EQ(console(), "");
}

TEST_F(AppleSetOs, Version1OnlySetsTheVersionVersion0Nothing)
{
    fake_uefi::apple_set_os* a = apple_machine("MacBookPro11,3", 1);
    efi_apple_set_os();
    EXPECT_EQ(a->calls, (std::vector<std::string>{"version:Mac OS X 10.9"}));
    a->calls.clear();
    a->protocol.version = 0;
    efi_apple_set_os();
    EXPECT_TRUE(a->calls.empty());
}

TEST_F(AppleSetOs, EveryListedModel)
{
    for (const char* model : {"MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3", "MacBookPro15,1",
                              "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4"}) {
        fake_uefi::reset();
        fake_uefi::reset_devices();
        efi_systab_ptr = fake_uefi::systab();
        fake_uefi::apple_set_os* a = apple_machine(model, 3);
        efi_apple_set_os();
        EXPECT_EQ(a->calls.size(), 2u) << model;
    }
}

TEST_F(AppleSetOs, FailuresAreLoggedAndTheVersionStillSet)
{
    fake_uefi::apple_set_os* a = apple_machine("MacBookPro15,1", 2);
    a->vendor_script = {EFI_DEVICE_ERROR};
    a->version_script = {EFI_UNSUPPORTED};
    efi_apple_set_os();
    EXPECT_EQ(a->calls.size(), 2u);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\n"
                         "EFI stub: ERROR: Failed to set OS version via apple_set_os\n");
}

struct machine_case {
    std::u16string vendor;
    std::string product;
};

// Takes the machine from the parameter and reuses the set-up of AppleSetOs, so that only the
// vendor or model differs from a case that works.
class NotListed : public AppleSetOs, public ::testing::WithParamInterface<machine_case> {};

TEST_P(NotListed, SetOsIsNotLookedUp)
{
    fake_uefi::apple_set_os* a = apple_machine(GetParam().product, 2);
    set_vendor(GetParam().vendor);
    efi_apple_set_os();
    EXPECT_TRUE(a->calls.empty());
    for (auto& c : fake_uefi::fw().calls)
        EXPECT_EQ(c.find(fake_uefi::guid_text(APPLE_SET_OS_PROTOCOL_GUID)), std::string::npos) << c;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Machines, NotListed,
                         ::testing::Values(machine_case{u"Apple", "MacBookPro16,2"},
                                           machine_case{u"Apple", "MacBookPro16,4 "},
                                           machine_case{u"Apple", "MacBookPro16"},
                                           machine_case{u"Apple Inc.", "MacBookPro16,4"},
                                           machine_case{u"Appl", "MacBookPro16,4"},
                                           machine_case{u"", "MacBookPro16,4"},
                                           machine_case{u"EDK II", "MacBookPro16,4"}));
// clang-format on

TEST_F(AppleSetOs, MissingSmbiosOrProductEndsSilently)
{
    set_vendor(u"Apple");
    fake_uefi::apple_set_os* a = fake_uefi::add_apple_set_os(2);
    efi_apple_set_os(); // no SMBIOS protocol
    fake_uefi::smbios* s = fake_uefi::add_smbios();
    efi_apple_set_os(); // no System Information record
    s->records.push_back(fake_uefi::system_information({"Apple Inc.", "MacBookPro16,4"}, 0));
    efi_apple_set_os(); // product string number 0
    EXPECT_TRUE(a->calls.empty());
    EXPECT_EQ(console(), "");
}

TEST_F(DeviceTest, SmbiosFirstRecordOfType)
{
    EXPECT_EQ(efi_smbios_first_record_of_type(1), nullptr) << "no protocol";
    fake_uefi::smbios* s = fake_uefi::add_smbios();
    s->records.push_back({0, 4, 0, 0, 0, 0});
    s->records.push_back(fake_uefi::system_information({"A"}, 1));
    s->records.push_back(fake_uefi::system_information({"B"}, 1));
    const smbios_header* r = efi_smbios_first_record_of_type(1);
    ASSERT_EQ(reinterpret_cast<const uint8_t*>(r), s->records[1].data());
    EXPECT_EQ(s->calls.back(), "65534,1") << "the search starts at the first structure";
    EXPECT_EQ(efi_smbios_first_record_of_type(4), nullptr);
}

TEST_F(DeviceTest, SmbiosRecordStrings)
{
    std::vector<uint8_t> r = fake_uefi::system_information({"Maker", "Model"}, 2);
    auto* h = reinterpret_cast<const smbios_header*>(r.data());
    uint8_t number = 1;
    EXPECT_STREQ(efi_smbios_record_string(h, &number), "Maker");
    number = 2;
    EXPECT_STREQ(efi_smbios_record_string(h, &number), "Model");
    number = 3;
    EXPECT_EQ(efi_smbios_record_string(h, &number), nullptr);
    number = 0;
    EXPECT_EQ(efi_smbios_record_string(h, &number), nullptr);
    EXPECT_STREQ(efi_smbios_record_string(h, r.data() + SMBIOS_SYSTEM_PRODUCT_NAME), "Model");
    EXPECT_EQ(efi_smbios_record_string(nullptr, &number), nullptr);
    std::vector<uint8_t> empty = fake_uefi::system_information({}, 1);
    number = 1;
    EXPECT_EQ(efi_smbios_record_string(reinterpret_cast<const smbios_header*>(empty.data()), &number), nullptr);
}

} // namespace
