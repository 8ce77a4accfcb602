// The stub's main flow through the PE entry and the handover entry: order of the steps, the
// hand-off, and each failure row with its messages and Exit status.
#include <algorithm>
#include <cstring>

#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::console_text;
using fake_uefi::fw;
using fake_uefi::outcome;
using fake_uefi::PASS_THROUGH;
using stub_doubles::doubles;

// The protocol table must stay the first member: accept_all gets a pointer to it and casts it back
// to the whole struct to reach the scripted answer and the call count.
struct acceptance_protocol {
    EFI_MEMORY_ACCEPTANCE_PROTOCOL protocol;
    EFI_STATUS answer;
    int calls;
};

EFIAPI EFI_STATUS accept_all(EFI_MEMORY_ACCEPTANCE_PROTOCOL* self)
{
    auto* p = reinterpret_cast<acceptance_protocol*>(self);
    p->calls++;
    return p->answer;
}

class StubEntry : public StubTest {
protected:
    EFI_HANDLE image = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL loaded = {};
    // Backing store for LoadOptions, which holds only a pointer into it; it has to live until the
    // boot has ended.
    std::vector<uint16_t> options;

    void SetUp() override
    {
        StubTest::SetUp();
        image = fake_uefi::add_handle();
        fake_uefi::install(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
        set_options("console=ttyS0");
    }
    void set_options(const std::string& text)
    {
        options = u16(text);
        loaded.LoadOptions = options.data();
        loaded.LoadOptionsSize = static_cast<uint32_t>(options.size() * 2);
    }
    outcome boot()
    {
        EFI_STATUS returned = 0;
        outcome o = fake_uefi::run([&] { returned = efi_image_entry(image, fake_uefi::systab()); });
        pe_returned = returned;
        return o;
    }
    boot_params& page() { return *fw().kernel_params; }
    size_t index_of(const std::string& call)
    {
        auto it = std::find(fw().calls.begin(), fw().calls.end(), call);
        EXPECT_NE(it, fw().calls.end()) << call;
        return it - fw().calls.begin();
    }
    std::string locate(const EFI_GUID& guid) { return "LocateProtocol(" + fake_uefi::guid_text(guid) + ")"; }
    EFI_STATUS pe_returned = 0;
};

TEST_F(StubEntry, HappyBootEntersTheKernelAfterEveryStepInOrder)
{
    fake_uefi::add_rng();
    fake_uefi::add_initrd_load_file2(std::vector<uint8_t>(5000, 0x42));
    doubles().entropy = 0x0123456789abcdefull;
    ASSERT_EQ(boot(), outcome::entered_kernel) << console_text();

    // The steps' firmware calls come in the flow's order.
    size_t kernel_pages = 0;
    for (size_t i = 0; i < fw().calls.size(); i++)
        if (fw().calls[i].rfind("AllocatePages(2,1,", 0) == 0)
            kernel_pages = i;
    ASSERT_NE(kernel_pages, 0u);
    size_t order[] = {
        index_of("HandleProtocol(" + fake_uefi::guid_text(EFI_LOADED_IMAGE_PROTOCOL_GUID) + ")"),
        index_of(locate(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID)),
        index_of(locate(EFI_RNG_PROTOCOL_GUID)),
        kernel_pages,
        doubles().unpack_at_call - 1, // the last call before the unpack
        index_of("LocateDevicePath(" + fake_uefi::guid_text(EFI_LOAD_FILE2_PROTOCOL_GUID) + ")"),
        index_of("GetVariable(SecureBoot,1)"),
        index_of("GetVariable(MemoryOverwriteRequestControl,0)"),
        index_of("GetVariable(RandomSeed,0)"),
        index_of(locate(MEMORY_ACCEPTANCE_PROTOCOL_GUID)),
        index_of("ExitBootServices(" + std::to_string(fw().map_key) + ")"),
    };
    for (size_t i = 1; i < sizeof order / sizeof order[0]; i++)
        EXPECT_LT(order[i - 1], order[i]) << "step " << i;
    EXPECT_TRUE(fw().calls_after_exit.empty());

    // The hand-off.
    boot_params& bp = page();
    EXPECT_EQ(fw().kernel_entry, doubles().unpack_output + 0x1234);
    EXPECT_EQ(doubles().unpack_output % 0x1000000, 0u);
    EXPECT_GE(doubles().unpack_output, 0x1000000u);
    EXPECT_EQ(bp.hdr.type_of_loader, 0x21);
    EXPECT_EQ(bp.hdr.root_flags, 1);
    EXPECT_EQ(bp.hdr.vid_mode, 0xffff);
    EXPECT_EQ(bp.hdr.initrd_addr_max, 0x7fffffffu);
    EXPECT_EQ(bp.hdr.loadflags, KASLR_FLAG);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot_params_cmd_line(bp))), "console=ttyS0");
    EXPECT_EQ(bp.hdr.ramdisk_size, 5000u);
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(boot_params_ramdisk_image(bp)), 0x42);
    EXPECT_EQ(bp.secure_boot, efi_secureboot_mode_disabled);
    EXPECT_EQ(std::memcmp(&bp.efi_info.efi_loader_signature, "EL64", 4), 0);
    EXPECT_GE(bp.e820_entries, 1);
    EXPECT_EQ(doubles().sev_guest_init_calls, 1);
    // RNG bytes 0x10..0x17 (little endian) XOR the entropy; high half picks the virtual base.
    uint64_t seed = 0x1716151413121110ull ^ 0x0123456789abcdefull;
    EXPECT_EQ(doubles().unpack_virt, efi_virtual_base(seed));
    EXPECT_EQ(console_text(), log_line("\0016Loaded initrd from RAVEX_EFI_INITRD_MEDIA_GUID device path\n"));
}

// Both halves of every 64-bit address and size the page carries: an initrd of more than 4 GiB in
// memory above 4 GiB, a command line above 4 GiB.
TEST_F(StubEntry, InitrdAndCommandLineAboveFourGiB)
{
    constexpr uint64_t initrd_size = 0x100003000; // 4 GiB + 12 KiB
    fake_uefi::add_high_memory(initrd_size + 0x10000000);
    fw().poison_pages = false;
    fake_uefi::load_file2* lf = fake_uefi::add_initrd_load_file2(std::vector<uint8_t>(5000, 0x42));
    lf->file_size = initrd_size;
    ASSERT_EQ(boot(), outcome::entered_kernel) << console_text();

    auto* initrd = static_cast<const ravex_efi_initrd*>(fake_uefi::table(RAVEX_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(initrd, nullptr);
    EXPECT_GE(initrd->base, fake_uefi::HIGH_ARENA_BASE);
    EXPECT_EQ(initrd->size, initrd_size);
    const boot_params& bp = page();
    EXPECT_EQ(bp.hdr.ramdisk_image, static_cast<uint32_t>(initrd->base));
    EXPECT_EQ(bp.ext_ramdisk_image, static_cast<uint32_t>(initrd->base >> 32));
    EXPECT_EQ(bp.hdr.ramdisk_size, 0x3000u);
    EXPECT_EQ(bp.ext_ramdisk_size, 1u);

    uint64_t cmdline = 0;
    for (const auto& p : fw().pools)
        if (p.second.size == sizeof "console=ttyS0" && std::memcmp(p.first, "console=ttyS0", p.second.size) == 0)
            cmdline = reinterpret_cast<uint64_t>(p.first);
    ASSERT_GE(cmdline, 1ull << 32) << "the command line lies above 4 GiB";
    EXPECT_EQ(bp.hdr.cmd_line_ptr, static_cast<uint32_t>(cmdline));
    EXPECT_EQ(bp.ext_cmd_line_ptr, static_cast<uint32_t>(cmdline >> 32));
}

TEST_F(StubEntry, NokaslrAsksNoRandomnessAndLeavesTheFlag)
{
    auto* rng = fake_uefi::add_rng();
    set_options("nokaslr");
    ASSERT_EQ(boot(), outcome::entered_kernel);
    EXPECT_EQ(page().hdr.loadflags & KASLR_FLAG, 0);
    EXPECT_EQ(doubles().unpack_virt, 0x1000000u);
    EXPECT_EQ(doubles().entropy_calls, 0);
    EXPECT_EQ(rng->calls.size(), 1u) << "only the seed table's RNG call";
    EXPECT_EQ(doubles().unpack_output, 0x40000000u) << "the first slot of the map";
}

TEST_F(StubEntry, WithoutRngTheEntropyAloneRandomises)
{
    // All ones in the high half must select the top virtual slot. 0x3d000000 plus the
    // kernel_memory_size of 0x2c30000 ends at 0x3fc30000, while the next 16 MiB step would end at
    // 0x40c30000, past 1 GiB.
    doubles().entropy = 0xffffffff00000000ull;
    ASSERT_EQ(boot(), outcome::entered_kernel);
    EXPECT_EQ(doubles().unpack_virt, 0x3d000000u);
    EXPECT_EQ(doubles().entropy_calls, 1);
}

TEST_F(StubEntry, MemOptionsDisablePhysicalRandomisation)
{
    struct {
        const char* cmdline;
        const char* message;
    } cases[] = {
        {"mem=2G", "\0016mem= detected on the kernel command line - disabling physical KASLR\n"},
        {"a\tmemmap=1M$2M", "\0016memmap= detected on the kernel command line - disabling physical KASLR\n"},
        {"xmem=1 mem=2G hugepages=4",
         "\0016hugepages= detected on the kernel command line - disabling physical KASLR\n"},
        {"xmem=1 mem=2G", nullptr},
    };
    for (const auto& c : cases) {
        SetUp();
        doubles().entropy = 0xffffffff;
        set_options(c.cmdline);
        ASSERT_EQ(boot(), outcome::entered_kernel) << c.cmdline;
        EXPECT_EQ(console_text(), c.message ? log_line(c.message) : "") << c.cmdline;
        EXPECT_EQ(doubles().unpack_output == 0x40000000u, c.message != nullptr) << c.cmdline;
    }
}

TEST_F(StubEntry, OldAmiFirmwareGetsNoPhysicalRandomisation)
{
    std::u16string ami = u"American Megatrends";
    ami.push_back(0);
    fake_uefi::systab()->FirmwareVendor = reinterpret_cast<CHAR16*>(ami.data());
    fake_uefi::systab()->Hdr.Revision = 0x00020000;
    stub_log_level = 10;
    set_options("efi=debug mem=1G");
    doubles().entropy = 0xffffffff;
    ASSERT_EQ(boot(), outcome::entered_kernel);
    EXPECT_EQ(console_text(), log_line("\0017DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"));

    SetUp();
    std::u16string longer = u"American Megatrends Inc.";
    longer.push_back(0);
    fake_uefi::systab()->FirmwareVendor = reinterpret_cast<CHAR16*>(longer.data());
    fake_uefi::systab()->Hdr.Revision = 0x00020000;
    doubles().entropy = 0xffffffff;
    ASSERT_EQ(boot(), outcome::entered_kernel);
    EXPECT_NE(doubles().unpack_output, 0x40000000u);
}

// Neither entry may call through a system table with a wrong signature. The PE entry hands the
// status back to its caller; the handover entry halts instead, as it cannot print or exit without
// that table.
TEST_F(StubEntry, BadSignatureIsTrustedForNothing)
{
    fake_uefi::systab()->Hdr.Signature = 0;
    ASSERT_EQ(boot(), outcome::returned);
    EXPECT_EQ(pe_returned, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw().calls.empty());

    SetUp();
    fake_uefi::systab()->Hdr.Signature = 0;
    boot_params params = {};
    EXPECT_EQ(fake_uefi::run([&] { efi_handover_protocol_entry(image, fake_uefi::systab(), &params); }),
              outcome::halted);
    EXPECT_TRUE(fw().calls.empty());
    // The clearing of .bss comes before the signature check, so it happens even on this path.
    EXPECT_EQ(fw().bss_clears, 1);
}

struct failure_row {
    const char* name;
    std::function<void(StubEntry&)> arrange;
    std::vector<std::string> lines;
    EFI_STATUS status;
};

TEST_F(StubEntry, EachFailureRowPrintsItsLinesAndExits)
{
    const std::string failed = "\0013ERROR: efi_stub_entry() failed!\n";
    const std::string decompress = "\0013ERROR: Failed to decompress kernel\n";
    failure_row rows[] = {
        {"loaded image",
         [](StubEntry&) { fw().script["HandleProtocol"] = {EFI_DEVICE_ERROR}; },
         {"\0013ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n"},
         EFI_DEVICE_ERROR},
        {"boot page",
         [](StubEntry&) { fw().script["AllocatePages"] = {EFI_OUT_OF_RESOURCES}; },
         {},
         EFI_OUT_OF_RESOURCES},
        {"command line",
         [](StubEntry&) { fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES}; },
         {},
         EFI_OUT_OF_RESOURCES},
        {"snp",
         [](StubEntry&) { doubles().snp_unsupported = 0x40; },
         {"\0013ERROR: Unsupported SEV-SNP features detected: 0x40\n"},
         EFI_UNSUPPORTED},
        {"5-level",
         [](StubEntry&) {
             fake_cpu::set_cpuid(0, fake_cpu::ANY_SUBLEAF, {7, 0, 0, 0});
             fake_cpu::set_cpuid(7, 0, {0, 0, 1u << 16, 0});
             fw().script["AllocatePages"] = {PASS_THROUGH, EFI_OUT_OF_RESOURCES};
         },
         {"\0013ERROR: efi_setup_5level_paging() failed!\n", failed},
         EFI_OUT_OF_RESOURCES},
        {"options",
         [](StubEntry&) {
             fw().script["AllocatePool"] = {PASS_THROUGH, EFI_OUT_OF_RESOURCES};
         },
         {"\0013ERROR: Failed to parse options\n", failed},
         EFI_OUT_OF_RESOURCES},
        {"no slot",
         [](StubEntry&) {
             fake_uefi::add_range({EfiBootServicesData, 0x100000000, 1, 0});
             fw().map[0].attribute = EFI_MEMORY_HOT_PLUGGABLE;
         },
         {"\0013ERROR: Failed to allocate 58720256 bytes (56 MiB) for the kernel: 0x8000000000000009\n", decompress,
          failed},
         EFI_OUT_OF_RESOURCES},
        {"gzip",
         [](StubEntry&) { doubles().unpack_error = "uncompression error"; },
         {"\0014WARNING: Decompression failed: uncompression error\n", decompress, failed},
         EFI_LOAD_ERROR},
        {"protection",
         [](StubEntry&) { fake_uefi::add_memory_attribute()->set_script = {EFI_ACCESS_DENIED}; },
         {"\0014WARNING: Failed to set EFI_MEMORY_RO attribute\n", decompress, failed},
         EFI_ACCESS_DENIED},
        {"initrd",
         [](StubEntry&) {
             fake_uefi::add_initrd_load_file2({1, 2})->load_script = {EFI_DEVICE_ERROR};
         },
         {"\0013ERROR: Failed to load initrd: 0x8000000000000001\n", failed},
         EFI_LOAD_ERROR},
        {"exit_boot",
         [](StubEntry&) {
             fw().script["ExitBootServices"] = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
         },
         {"\0013ERROR: exit_boot() failed!\n", failed},
         EFI_INVALID_PARAMETER},
    };
    for (auto& row : rows) {
        SetUp();
        row.arrange(*this);
        ASSERT_EQ(boot(), outcome::exited) << row.name << ": " << console_text();
        std::string expect;
        for (auto& l : row.lines)
            expect += log_line(l);
        EXPECT_EQ(console_text(), expect) << row.name;
        EXPECT_EQ(fw().exit_status, row.status) << row.name;
    }
}

// Exit does not release the image's allocations by itself here, so the stub must free them. After
// a failed unpack no loader code pages may remain; when the command line cannot be allocated, the
// boot page goes back and no pages are left at all.
TEST_F(StubEntry, GzipErrorReleasesTheKernelBufferCommandLineFailureThePage)
{
    doubles().unpack_error = "bad";
    ASSERT_EQ(boot(), outcome::exited);
    EXPECT_EQ(fake_uefi::page_allocations(EfiLoaderCode), 0u);

    SetUp();
    fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    ASSERT_EQ(boot(), outcome::exited);
    EXPECT_TRUE(fw().pages.empty());
}

TEST_F(StubEntry, WarningsThatLetTheBootGoOn)
{
    // All zero, so the signature does not match; the stub must leave efi_dxe_services null rather
    // than keep the table.
    EFI_DXE_SERVICES bad = {};
    fake_uefi::add_table(DXE_SERVICES_TABLE_GUID, &bad);
    acceptance_protocol acceptance = {{accept_all}, EFI_DEVICE_ERROR, 0};
    fake_uefi::install(fake_uefi::add_handle(), MEMORY_ACCEPTANCE_PROTOCOL_GUID, &acceptance);
    ASSERT_EQ(boot(), outcome::entered_kernel);
    // The order of the lines shows that the table is checked before memory is accepted. The second
    // one is logged as an error, yet the kernel is still entered.
    EXPECT_EQ(console_text(), log_line("\0014WARNING: Ignoring DXE services table: invalid signature\n") +
                                  log_line("\0013ERROR: Memory acceptance protocol failed\n"));
    EXPECT_EQ(efi_dxe_services, nullptr);
    EXPECT_EQ(acceptance.calls, 1);
}

TEST_F(StubEntry, MemEncryptSetsTheXloadflagsBit)
{
    set_options("mem_encrypt=on");
    ASSERT_EQ(boot(), outcome::entered_kernel);
    EXPECT_EQ(page().hdr.xloadflags, XLF_MEM_ENCRYPTION);
    SetUp();
    // The later word wins, so the bit stays clear.
    set_options("mem_encrypt=on mem_encrypt=off");
    ASSERT_EQ(boot(), outcome::entered_kernel);
    EXPECT_EQ(page().hdr.xloadflags, 0);
}

// Enters through efi_handover_protocol_entry with a boot_params page supplied by the caller. The
// fixture still installs the loaded image with its own load options, which this path must not use.
class Handover : public StubEntry {};

TEST_F(Handover, LoaderPageKeepsItsValuesAndNoLoadOptionsAreMeasured)
{
    auto* tpm = fake_uefi::add_tcg2();
    static boot_params params;
    std::memset(&params, 0, sizeof params);
    static char cmdline[] = "nokaslr initrd=x";
    params.hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cmdline));
    params.ext_cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uint64_t>(cmdline) >> 32);
    params.secure_boot = efi_secureboot_mode_enabled;
    params.hdr.ramdisk_image = 0x1234000;
    params.hdr.ramdisk_size = 77;
    ASSERT_EQ(fake_uefi::run([&] { efi_handover_protocol_entry(image, fake_uefi::systab(), &params); }),
              outcome::entered_kernel);
    EXPECT_EQ(fw().bss_clears, 1);
    EXPECT_EQ(fw().kernel_params, &params);
    EXPECT_EQ(params.secure_boot, efi_secureboot_mode_enabled);
    EXPECT_EQ(params.hdr.ramdisk_size, 77u) << "no initrd: the loader's fields stay";
    EXPECT_EQ(fake_uefi::count_calls("GetVariable") > 0, true);
    EXPECT_EQ(std::count(fw().calls.begin(), fw().calls.end(), "GetVariable(SecureBoot,1)"), 0);
    EXPECT_TRUE(tpm->events.empty());
    EXPECT_EQ(params.hdr.type_of_loader, 0) << "the loader's header is not rewritten";
}

TEST_F(Handover, SecureBootByteOfNoStateIsTheFirmwaresState)
{
    // A loader that copied the image's first sector leaves its 0xff fill in the byte: no state, so
    // the firmware's is written, as for 0. The four states stay as the loader set them.
    struct {
        uint8_t loader, handed_on;
        bool asked;
    } cases[] = {{0, 3, true}, {1, 1, false}, {2, 2, false}, {3, 3, false}, {4, 3, true}, {0xff, 3, true}};
    for (const auto& c : cases) {
        SetUp();
        fake_uefi::set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
        fake_uefi::set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
        static boot_params params;
        std::memset(&params, 0, sizeof params);
        params.secure_boot = c.loader;
        ASSERT_EQ(fake_uefi::run([&] { efi_handover_protocol_entry(image, fake_uefi::systab(), &params); }),
                  outcome::entered_kernel);
        EXPECT_EQ(params.secure_boot, c.handed_on) << int(c.loader);
        EXPECT_EQ(std::count(fw().calls.begin(), fw().calls.end(), "GetVariable(SecureBoot,1)"), c.asked ? 1 : 0)
            << int(c.loader);
    }
}

TEST_F(Handover, EmptyLoadFile2InitrdLeavesTheLoadersRamdiskFields)
{
    // A file of length zero counts as found: its table is installed, but with no data it must not
    // overwrite the ramdisk address and size from the loader.
    fake_uefi::add_initrd_load_file2({});
    static boot_params params;
    std::memset(&params, 0, sizeof params);
    params.hdr.ramdisk_image = 0x2345000;
    params.hdr.ramdisk_size = 99;
    ASSERT_EQ(fake_uefi::run([&] { efi_handover_protocol_entry(image, fake_uefi::systab(), &params); }),
              outcome::entered_kernel);
    EXPECT_NE(fake_uefi::table(RAVEX_EFI_INITRD_MEDIA_GUID), nullptr) << "the table is installed";
    EXPECT_EQ(params.hdr.ramdisk_image, 0x2345000u);
    EXPECT_EQ(params.hdr.ramdisk_size, 99u);
    EXPECT_EQ(params.ext_ramdisk_size, 0u);
}

} // namespace
