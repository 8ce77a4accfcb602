// Tagged-event measurements, and the initrd through LoadFile2 and through initrd= files.
#include <cstring>

#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::console_text;
using fake_uefi::fw;
using fake_uefi::outcome;

// Checks the records written for tagged measurements, and the loading of an initrd through
// LoadFile2 or from the files named by initrd= words. The measurement tests decode the record
// field by field. The initrd tests set load options, call load() and compare the bytes at the
// table's base with what the fake source held; failure cases also look at leftover pages and open
// handles. Many tests call SetUp() halfway to start on fresh firmware, after which sources,
// scripts and volumes have to be prepared again.
class Measure : public StubTest {};

uint32_t u32_at(const std::vector<uint8_t>& r, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, &r[offset], 4);
    return v;
}

TEST_F(Measure, LoadOptionsRecordIs52BytesIntoPcr9)
{
    auto* tpm = fake_uefi::add_tcg2();
    fake_uefi::add_cc_measurement();
    uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(efi_log_tagged_measurement(reinterpret_cast<uint64_t>(data), sizeof data, EFI_EVENT_LOAD_OPTIONS),
              EFI_SUCCESS);
    ASSERT_EQ(tpm->events.size(), 1u);
    const auto& r = tpm->events[0].record;
    ASSERT_EQ(r.size(), 52u);
    EXPECT_EQ(u32_at(r, 0), 52u);
    EXPECT_EQ(u32_at(r, 4), 14u);
    EXPECT_EQ(r[8] | (r[9] << 8), 1);
    EXPECT_EQ(u32_at(r, 10), 9u);
    EXPECT_EQ(u32_at(r, 14), 6u);
    EXPECT_EQ(u32_at(r, 18), 0x8f3b22edu);
    EXPECT_EQ(u32_at(r, 22), 26u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[26])), "LOADED_IMAGE::LoadOptions");
    EXPECT_EQ(r[51], 0);
    EXPECT_EQ(tpm->events[0].flags, 0u);
    EXPECT_EQ(tpm->events[0].data, std::vector<uint8_t>(data, data + 6));
    EXPECT_TRUE(fw().pools.empty()) << "the record is freed";
}

TEST_F(Measure, CcProtocolMapsThePcr)
{
    auto* cc = fake_uefi::add_cc_measurement();
    cc->mr_index = 3;
    uint8_t data = 7;
    ASSERT_EQ(efi_log_tagged_measurement(reinterpret_cast<uint64_t>(&data), 1, EFI_EVENT_INITRD), EFI_SUCCESS);
    ASSERT_EQ(cc->events.size(), 1u);
    const auto& r = cc->events[0].record;
    ASSERT_EQ(r.size(), 39u);
    EXPECT_EQ(u32_at(r, 10), 3u);
    EXPECT_EQ(u32_at(r, 18), 0x8f3b22ecu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[26])), "Ravex initrd");
}

TEST_F(Measure, FailuresWarnWithTheEventIndex)
{
    EXPECT_EQ(efi_log_tagged_measurement(0x1000, 1, EFI_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(console_text(), "");

    SetUp();
    auto* tpm = fake_uefi::add_tcg2();
    tpm->hash_script = {EFI_DEVICE_ERROR};
    uint8_t data = 1;
    EXPECT_EQ(efi_log_tagged_measurement(reinterpret_cast<uint64_t>(&data), 1, EFI_EVENT_LOAD_OPTIONS),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(console_text(), log_line("\0014WARNING: Failed to measure data for event 1: 0x8000000000000007\n"));
    EXPECT_TRUE(fw().pools.empty());

    SetUp();
    auto* cc = fake_uefi::add_cc_measurement();
    cc->map_script = {EFI_INVALID_PARAMETER};
    EXPECT_EQ(efi_log_tagged_measurement(0x1000, 1, EFI_EVENT_INITRD), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u);
}

class Initrd : public StubTest {
protected:
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    std::vector<uint8_t> options;
    ravex_efi_initrd* table = nullptr;

    void set_options(const std::string& text)
    {
        auto units = u16(text);
        options.resize(units.size() * 2);
        if (!units.empty())
            std::memcpy(options.data(), units.data(), options.size());
        image.LoadOptions = options.data();
        image.LoadOptionsSize = static_cast<uint32_t>(options.size());
    }
    EFI_STATUS load(uint64_t soft = 0x7fffffff) { return efi_load_initrd_image(&image, soft, ~0ull, &table); }
    std::vector<uint8_t> loaded() const
    {
        const auto* p = reinterpret_cast<const uint8_t*>(table->base);
        return table->size ? std::vector<uint8_t>(p, p + table->size) : std::vector<uint8_t>();
    }
};

// Byte i is seed + 7 * i modulo 256, so pattern(3, 1) is 1, 8, 15. Neighbouring bytes differ, and
// different seeds tell files apart, so data that is shifted, repeated or in the wrong order is
// noticed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

TEST_F(Initrd, LoadFile2InitrdIsLoadedMeasuredAndPublished)
{
    auto data = pattern(10000, 3);
    fake_uefi::add_initrd_load_file2(data);
    auto* tpm = fake_uefi::add_tcg2();
    set_options("initrd=\\never.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(fake_uefi::table(RAVEX_EFI_INITRD_MEDIA_GUID), table);
    EXPECT_EQ(loaded(), data);
    ASSERT_EQ(tpm->events.size(), 1u);
    EXPECT_EQ(tpm->events[0].data, data);
    EXPECT_EQ(console_text(), log_line("\0016Loaded initrd from RAVEX_EFI_INITRD_MEDIA_GUID device path\n") +
                                  log_line("\0016Measured initrd data into PCR 9\n"));
    EXPECT_EQ(fake_uefi::count_calls("Open"), 0u);
    EXPECT_EQ(fake_uefi::page_allocations(EfiLoaderData), 1u);
}

TEST_F(Initrd, NoInitrdLoadsNothing)
{
    fake_uefi::add_initrd_load_file2(pattern(10, 1));
    opt_noinitrd = 1;
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    // The option is tested before any firmware service is used.
    EXPECT_TRUE(fw().calls.empty());
}

TEST_F(Initrd, LoadFile2FailuresAreFatalLoadErrors)
{
    auto* lf = fake_uefi::add_initrd_load_file2(pattern(100, 1));
    lf->query_script = {EFI_SUCCESS};
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Failed to load initrd: 0x8000000000000001\n"));

    SetUp();
    lf = fake_uefi::add_initrd_load_file2(pattern(100, 1));
    lf->load_script = {EFI_DEVICE_ERROR};
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_TRUE(fw().pages.empty()) << "the pages are released";

    SetUp();
    fake_uefi::add_initrd_load_file2(pattern(100, 1));
    fw().script["AllocatePages"] = {EFI_DEVICE_ERROR};
    EXPECT_EQ(load(), EFI_DEVICE_ERROR);
}

TEST_F(Initrd, LoadFile2WithoutPagesFallsBackToFiles)
{
    fake_uefi::add_initrd_load_file2(pattern(100, 1));
    // EFI_NOT_FOUND reads as if there were no LoadFile2 source, even when it comes from the page
    // allocation. The search goes on to the initrd= words, finds none in the empty options, and
    // ends in success without a table.
    fw().script["AllocatePages"] = {EFI_NOT_FOUND};
    set_options("");
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
}

TEST_F(Initrd, ReportedLengthAboveThePlanIsHeldToIt)
{
    auto* lf = fake_uefi::add_initrd_load_file2(pattern(5000, 2));
    lf->report_length = 1 << 20;
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(table->size, 5000u);
}

TEST_F(Initrd, ReportedLengthBelowTheQueryIsWhatIsHandedOnAndMeasured)
{
    // The size query said 5000 bytes; the load writes back fewer. The table and the measurement
    // follow the written-back length, the pages stay as planned.
    struct {
        UINTN reported;
        uint64_t size;
    } cases[] = {{4999, 4999}, {3000, 3000}, {1, 1}, {0, 0}};
    const auto data = pattern(5000, 2);
    for (const auto& c : cases) {
        SetUp();
        auto* lf = fake_uefi::add_initrd_load_file2(data);
        lf->report_length = c.reported;
        auto* tpm = fake_uefi::add_tcg2();
        ASSERT_EQ(load(), EFI_SUCCESS) << c.reported;
        ASSERT_NE(table, nullptr) << c.reported;
        EXPECT_EQ(table->size, c.size) << c.reported;
        EXPECT_EQ(loaded(), std::vector<uint8_t>(data.begin(), data.begin() + c.size)) << c.reported;
        if (c.size == 0) {
            EXPECT_TRUE(tpm->events.empty()) << "empty data is not measured";
            continue;
        }
        ASSERT_EQ(tpm->events.size(), 1u) << c.reported;
        EXPECT_EQ(tpm->events[0].data_address, table->base);
        EXPECT_EQ(tpm->events[0].data_size, c.size) << c.reported;
        ASSERT_EQ(fw().pages.size(), 1u);
        EXPECT_EQ(fw().pages.begin()->second.pages, 2u) << "the pages were sized by the query";
    }
}

TEST_F(Initrd, EmptyLoadFile2InitrdStillGetsATable)
{
    fake_uefi::add_initrd_load_file2({});
    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 0u);
}

class InitrdFiles : public Initrd {
protected:
    EFI_HANDLE boot_device = nullptr;
    fake_uefi::volume* boot_volume = nullptr;

    // Each call makes a new boot device and volume, so after a SetUp() in the middle of a test
    // boot_volume points to an empty volume and files have to be added again.
    void SetUp() override
    {
        Initrd::SetUp();
        boot_device = fake_uefi::add_handle();
        boot_volume = fake_uefi::add_volume(boot_device);
        image.DeviceHandle = boot_device;
    }
};

TEST_F(InitrdFiles, FilesAreConcatenatedInOrder)
{
    // Neither size is a multiple of 4096, so padding between the files would show: b has to start
    // at offset 5000, not at the next page.
    auto a = pattern(5000, 1), b = pattern(3 * 4096 + 1, 9);
    boot_volume->files[u"a.img"] = a;
    boot_volume->files[u"b.img"] = b;
    set_options("root=/dev/sda initrd=\\a.img initrd=/b.img quiet");
    ASSERT_EQ(load(), EFI_SUCCESS);
    auto all = a;
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(loaded(), all);
    EXPECT_EQ(console_text(), log_line("\0016Loaded initrd from command line option\n"));
    EXPECT_EQ(boot_volume->open_handles, 0) << "every file and volume is closed";
    EXPECT_EQ(fake_uefi::page_allocations(EfiLoaderData), 1u) << "the first buffer was released";
}

TEST_F(InitrdFiles, WordsAreFoundInsideOthersAndNamesAreCut)
{
    boot_volume->files[u"c.img"] = pattern(10, 5);
    // There is no check for the start of a word, so the match is found one character in.
    set_options("xinitrd=c.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(table->size, 10u);

    SetUp();
    std::string long_name(300, 'n');
    // 255 of the 300 units are kept as the name, so the file is stored under the shortened one.
    // The 45 units left over contain no initrd=, which is why there is a single Open.
    std::u16string first(255, u'n');
    boot_volume->files[first] = pattern(1, 1);
    set_options("initrd=" + long_name);
    // The search resumes after the first 255 units, where no further word follows.
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(table->size, 1u);
    EXPECT_EQ(fake_uefi::count_calls("Open"), 1u);
}

TEST_F(InitrdFiles, ReadsComeInMegabytePiecesUnlessNochunk)
{
    boot_volume->files[u"big"] = pattern(3 * 0x100000 + 1, 4);
    set_options("initrd=big");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(boot_volume->reads, (std::vector<uint64_t>{0x100000, 0x100000, 0x100000, 1}));

    SetUp();
    boot_volume->files[u"big"] = pattern(3 * 0x100000 + 1, 4);
    // With this option the whole file of 3 MiB + 1 byte is asked for in one read instead of four.
    opt_nochunk = 1;
    set_options("initrd=big");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(boot_volume->reads, (std::vector<uint64_t>{3 * 0x100000 + 1}));
}

TEST_F(InitrdFiles, ShortReadsContinueZeroReadsFail)
{
    boot_volume->files[u"f"] = pattern(10000, 4);
    // 10000 bytes then arrive as three reads of 3000 and one of 1000, so the buffer position has
    // to advance by what was read, not by what was asked for.
    boot_volume->max_read = 3000;
    set_options("initrd=f");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(loaded(), pattern(10000, 4));

    SetUp();
    boot_volume->files[u"f"] = pattern(10000, 4);
    // A read of zero bytes while data is still missing makes no progress and would repeat without
    // end, so it is treated as a device error.
    boot_volume->zero_reads = true;
    set_options("initrd=f");
    EXPECT_EQ(load(), EFI_DEVICE_ERROR);
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Failed to read file\n") +
                                  log_line("\0013ERROR: Failed to load initrd: 0x8000000000000007\n"));
    EXPECT_TRUE(fw().pages.empty());
    EXPECT_EQ(boot_volume->open_handles, 0);
}

TEST_F(InitrdFiles, OverReportedReadsAreClamped)
{
    auto data = pattern(8192, 8);
    boot_volume->files[u"f"] = data;
    boot_volume->overreport = 100000;
    set_options("initrd=f");
    // Without the clamp the remaining count would wrap and the next read land past the buffer.
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(loaded(), data);
    // The clamped count equals the file's 8192 bytes, so the file is complete after one read.
    EXPECT_EQ(boot_volume->reads.size(), 1u);
}

TEST_F(InitrdFiles, SoftLimitFirstThenHard)
{
    boot_volume->files[u"f"] = pattern(100, 1);
    set_options("initrd=f");
    fw().script["AllocatePages"] = {EFI_OUT_OF_RESOURCES};
    ASSERT_EQ(load(0x7fffffff), EFI_SUCCESS);
    std::vector<std::string> allocations;
    for (auto& c : fw().calls)
        if (c.rfind("AllocatePages", 0) == 0)
            allocations.push_back(c);
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_EQ(allocations[0], "AllocatePages(1,2,1,0x7fffffff)");
    EXPECT_EQ(allocations[1], "AllocatePages(1,2,1,0xffffffffffffffff)");
}

TEST_F(InitrdFiles, EmptyOrMissingWordsMeanNoInitrd)
{
    boot_volume->files[u"e"] = {};
    set_options("initrd=e");
    ASSERT_EQ(load(), EFI_SUCCESS);
    // An empty file behaves like no initrd and leaves no table, unlike an empty LoadFile2 source,
    // which does get one.
    EXPECT_EQ(table, nullptr);

    SetUp();
    set_options("quiet");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(fw().pages.empty());
}

TEST_F(InitrdFiles, MissingFileIsFatal)
{
    boot_volume->files[u"a"] = pattern(5000, 1);
    // The first file exists, so the failure comes when there is something to clean up. A missing
    // file ends the load instead of being skipped, and 0x800000000000000e is EFI_NOT_FOUND.
    set_options("initrd=a initrd=missing");
    EXPECT_EQ(load(), EFI_NOT_FOUND);
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Failed to open file: missing\n") +
                                  log_line("\0013ERROR: Failed to load initrd: 0x800000000000000e\n"));
    EXPECT_TRUE(fw().pages.empty()) << "what was loaded is released";
    EXPECT_EQ(boot_volume->open_handles, 0);
}

// A device path for text "PciRoot(0)/HD(1)/\x.img": one hardware node, then the file-path node.
std::vector<uint8_t> volume_path() { return {1, 1, 6, 0, 0, 0}; }
std::vector<uint8_t> file_node(const std::u16string& name, int cut = 0)
{
    std::vector<uint8_t> n = {4, 4, 0, 0};
    for (char16_t c : name) {
        n.push_back(static_cast<uint8_t>(c));
        n.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (!cut) {
        n.push_back(0);
        n.push_back(0);
    }
    n[2] = static_cast<uint8_t>(n.size());
    n[3] = static_cast<uint8_t>(n.size() >> 8);
    return n;
}

// The volume's path, then node, then the end node.
std::vector<uint8_t> path_to(const std::vector<uint8_t>& node)
{
    auto path = volume_path();
    path.insert(path.end(), node.begin(), node.end());
    path.insert(path.end(), {0x7f, 0xff, 4, 0});
    return path;
}

TEST_F(InitrdFiles, DevicePathTextNamesTheVolume)
{
    EFI_HANDLE other = fake_uefi::add_handle();
    auto* other_volume = fake_uefi::add_volume(other);
    fake_uefi::set_device_path(other, volume_path());
    other_volume->files[u"dir\\x.img"] = pattern(77, 2);
    auto* text = fake_uefi::add_text_to_path();
    text->paths[u"PciRoot(0)/HD(1)/dir/x.img"] = path_to(file_node(u"\\dir/x.img"));
    set_options("initrd=PciRoot(0)/HD(1)/dir/x.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(loaded(), pattern(77, 2));
    EXPECT_EQ(other_volume->open_handles, 0);
}

TEST_F(InitrdFiles, DevicePathWithoutFileNodeOrTerminatorIsRejected)
{
    EFI_HANDLE other = fake_uefi::add_handle();
    fake_uefi::add_volume(other);
    fake_uefi::set_device_path(other, volume_path());
    auto* text = fake_uefi::add_text_to_path();
    auto partition_only = volume_path();
    partition_only.insert(partition_only.end(), {2, 1, 4, 0, 0x7f, 0xff, 4, 0});
    text->paths[u"part"] = partition_only;
    set_options("initrd=part");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(console_text(), log_line("\0014WARNING: Unexpected device path node type: (2, 1)\n") +
                                  log_line("\0013ERROR: Failed to load initrd: 0x8000000000000001\n"));

    SetUp();
    other = fake_uefi::add_handle();
    fake_uefi::add_volume(other);
    fake_uefi::set_device_path(other, volume_path());
    text = fake_uefi::add_text_to_path();
    text->paths[u"cut"] = path_to(file_node(u"\\x", 1));
    set_options("initrd=cut");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_NE(console_text().find("Unexpected device path node type: (4, 4)"), std::string::npos);
}

TEST_F(InitrdFiles, NamedVolumeThatWillNotOpenFallsBackToTheBootVolume)
{
    EFI_HANDLE other = fake_uefi::add_handle();
    auto* other_volume = fake_uefi::add_volume(other);
    other_volume->open_volume_script = {EFI_UNSUPPORTED};
    fake_uefi::set_device_path(other, volume_path());
    auto* text = fake_uefi::add_text_to_path();
    text->paths[u"dev/x.img"] = path_to(file_node(u"\\x.img"));
    boot_volume->files[u"x.img"] = pattern(9, 9);
    set_options("initrd=dev/x.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(loaded(), pattern(9, 9));
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Failed to open volume\n") +
                                  log_line("\0016Loaded initrd from command line option\n"));
}

TEST_F(InitrdFiles, BootVolumeWithoutFileSystemMeansNoInitrd)
{
    image.DeviceHandle = fake_uefi::add_handle();
    set_options("initrd=a");
    // A boot device without a file system is reported but not fatal, whereas a missing file on a
    // working volume is.
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Failed to handle fs_proto\n"));
}

TEST_F(InitrdFiles, HandoverRoadHasNoFiles)
{
    boot_volume->files[u"a"] = pattern(10, 1);
    // Without a loaded image there are neither load options nor a boot device to read from. With
    // no LoadFile2 source either, this is a success without an initrd, although the volume has a
    // file.
    ASSERT_EQ(efi_load_initrd_image(nullptr, 0x7fffffff, ~0ull, &table), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
}

} // namespace
