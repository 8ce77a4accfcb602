#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/boot_params.h"
#include "tests/fakes/boot_string.h"

namespace {

// Warnings of memcpy land here; the scrub itself must never warn.
int warnings;

// Half-open range: offsets from start up to, but not including, start + len.
struct keep_range {
    size_t start, len;
};

// The fields the scrub keeps, by offset, independent of the product's own table.
const keep_range kept[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 8},    {0x060, 0x10},  {0x080, 0x10},  {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 4},    {0x1e4, 4},     {0x1e8, 1},     {0x1e9, 1},    {0x1ea, 1},
    {0x290, 0x40}, {0x1ec, 1},    {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 4},
};

bool is_kept(size_t offset)
{
    for (const auto& k : kept)
        if (offset >= k.start && offset < k.start + k.len)
            return true;
    return false;
}

// Builds a page in which every byte except the sentinel is odd, and so non-zero. A byte that reads
// 0 after the scrub was therefore cleared by it. Offset 0, for instance, holds 0x5a | 1 = 0x5b.
std::vector<uint8_t> patterned_page(uint8_t sentinel)
{
    std::vector<uint8_t> page(4096);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = uint8_t(0x5a ^ i ^ (i >> 8)) | 1;
    page[0x1ef] = sentinel;
    return page;
}

TEST(BootParamsScrub, KeepListIsTheTwentyPublishedRanges)
{
    // Must stop the test on a mismatch, since the loop indexes both arrays by the size of kept.
    // Entries are compared by position, so order counts too.
    ASSERT_EQ(BOOT_PARAMS_KEEP_COUNT, std::size(kept));
    for (size_t i = 0; i < std::size(kept); i++) {
        EXPECT_EQ(boot_params_keep_list[i].start, kept[i].start) << "entry " << i;
        EXPECT_EQ(boot_params_keep_list[i].len, kept[i].len) << "entry " << i;
    }
}

TEST(BootParamsScrub, ZeroesEveryByteOutsideTheKeptFields)
{
    auto page = patterned_page(0xff);
    const auto before = page;
    // The scratch page starts as 0xcc, so stale scratch bytes copied back into the page would show
    // up.
    std::vector<uint8_t> scratch(4096, 0xcc);
    boot_params_scrub(reinterpret_cast<boot_params*>(page.data()), scratch.data());
    for (size_t i = 0; i < page.size(); i++)
        ASSERT_EQ(page[i], is_kept(i) ? before[i] : 0) << "offset 0x" << std::hex << i;
}

TEST(BootParamsScrub, ClearsTheHighHalvesSoCompositeAddressesEqualTheirLowHalves)
{
    auto page = patterned_page(0xff);
    auto* bp = reinterpret_cast<boot_params*>(page.data());
    bp->hdr.cmd_line_ptr = 0x20000;
    bp->hdr.ramdisk_image = 0x3000000;
    bp->hdr.ramdisk_size = 0x1000;
    // Offset 0x70 lies between the kept ranges that end at 0x70 and start at 0x80, so this value
    // is expected to be lost.
    bp->acpi_rsdp_addr = 0xe0000;
    // Copies are taken before the call because the scrub overwrites the page in place.
    const screen_info screen = bp->screen_info;
    const efi_info efi = bp->efi_info;
    std::vector<uint8_t> scratch(4096);
    boot_params_scrub(bp, scratch.data());

    EXPECT_EQ(bp->sentinel, 0);
    EXPECT_EQ(bp->acpi_rsdp_addr, 0u);
    EXPECT_EQ(bp->kbd_status, 0);
    EXPECT_EQ(boot_params_cmd_line(*bp), 0x20000u);
    EXPECT_EQ(boot_params_ramdisk_image(*bp), 0x3000000u);
    EXPECT_EQ(boot_params_ramdisk_size(*bp), 0x1000u);
    EXPECT_EQ(0, std::memcmp(&bp->screen_info, &screen, sizeof screen));
    EXPECT_EQ(0, std::memcmp(&bp->efi_info, &efi, sizeof efi));
    for (uint8_t b : bp->edid_info)
        ASSERT_EQ(b, 0);
}

TEST(BootParamsScrub, SecondScrubOfAScrubbedPageChangesNothing)
{
    auto page = patterned_page(0xff);
    std::vector<uint8_t> scratch(4096);
    auto* bp = reinterpret_cast<boot_params*>(page.data());
    boot_params_scrub(bp, scratch.data());
    ASSERT_EQ(bp->sentinel, 0);
    const auto once = page;
    boot_params_scrub(bp, scratch.data());
    EXPECT_EQ(page, once);
    // The counter is not reset between tests, so this also covers scrubs that ran earlier in the
    // same process.
    EXPECT_EQ(warnings, 0);
}

TEST(BootParamsLayout, HeaderFieldsSitAtTheirPageOffsets)
{
    std::vector<uint8_t> page(4096);
    auto* bp = reinterpret_cast<boot_params*>(page.data());
    bp->hdr.setup_data = 0x1122334455667788ull;
    bp->hdr.kernel_info_offset = 0xdeadbeef;
    bp->e820_table[127].type = E820_TYPE_PMEM;
    uint64_t setup_data;
    std::memcpy(&setup_data, &page[0x250], 8);
    uint32_t kio, last_type;
    std::memcpy(&kio, &page[0x268], 4);
    // Entries are 20 bytes with the type at byte 16, so the last one is at 0x2d0 + 2540 + 16 =
    // 0xccc, the final four bytes of the kept range ending at 0xcd0.
    std::memcpy(&last_type, &page[0x2d0 + 127 * 20 + 16], 4);
    EXPECT_EQ(setup_data, 0x1122334455667788ull);
    EXPECT_EQ(kio, 0xdeadbeefu);
    EXPECT_EQ(last_type, 7u);
}

TEST(BootParamsLayout, LoaderSignaturesAreTheAsciiBytes)
{
    EXPECT_EQ(0, std::memcmp(&EFI64_LOADER_SIGNATURE, "EL64", 4));
    EXPECT_EQ(0, std::memcmp(&EFI32_LOADER_SIGNATURE, "EL32", 4));
    EXPECT_EQ(0, std::memcmp(&SETUP_HEADER_MAGIC, "HdrS", 4));
}

} // namespace

// Stands outside the unnamed namespace so that it has external linkage and callers in other
// translation units can link to it.
void boot_warn(const char*) { warnings++; }
