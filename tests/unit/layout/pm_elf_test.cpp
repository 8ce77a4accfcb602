#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/mkbootimage/file_bytes.h"
#include "tools/mkbootimage/pm_elf.h"
#include "tools/mkbootimage/pm_link.h"

namespace {

// The stand-in protected-mode part linked around a small payload, as mkbootimage links the real one.
std::vector<uint8_t> linked_part()
{
    std::string templ = (std::filesystem::temp_directory_path() / "pm_elf_test.XXXXXX").string();
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    pm_link_request r;
    r.pm_part_archive = LAYOUT_FAKE_PM_ARCHIVE;
    r.linker_script = LAYOUT_FAKE_PM_LDS;
    r.work_dir = templ;
    r.gzip = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3, 0xaa, 0xbb};
    r.constants = {{"kernel_memory_size", 0x2c30000}};
    std::string path, failed, error;
    EXPECT_TRUE(link_pm_part(r, path, failed, error)) << failed << ": " << error;
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(templ);
    return elf;
}

TEST(pm_elf, reads_contents_at_their_link_addresses_and_the_symbols)
{
    const auto elf = linked_part();
    pm_elf pm;
    std::string error;
    ASSERT_TRUE(read_pm_elf(elf, pm, error)) << error;
    const uint64_t begin = pm.symbols.at("payload_begin");
    EXPECT_EQ(pm.symbols.at("payload_end") - begin, 12u);
    EXPECT_EQ(pm.flat[begin], 0x1f);
    EXPECT_EQ(pm.flat[begin + 11], 0xbb);
    EXPECT_EQ(std::memcmp(pm.flat.data() + pm.symbols.at("kernel_info"), "LToP", 4), 0);
    // The build constant is an 8-byte value under its own name.
    EXPECT_EQ(get_le<uint64_t>(pm.flat, uint32_t(pm.symbols.at("kernel_memory_size"))), 0x2c30000u);
    // Zero-initialised memory is known as a section but adds nothing to the contents.
    EXPECT_LE(pm.flat.size(), pm.symbols.at("_bss_start"));
    bool saw_bss = false;
    for (const auto& s : pm.sections)
        saw_bss |= s.name == ".bss" && !s.has_bits;
    EXPECT_TRUE(saw_bss);
}

struct broken_elf {
    const char* name;
    uint32_t offset;
    uint64_t value;
    int width;
};

class pm_elf_refuses : public testing::TestWithParam<broken_elf> {};

TEST_P(pm_elf_refuses, a_damaged_file)
{
    auto elf = linked_part();
    const broken_elf& b = GetParam();
    if (b.width == 8)
        put_le<uint64_t>(elf, b.offset, b.value);
    else if (b.width == 2)
        put_le<uint16_t>(elf, b.offset, uint16_t(b.value));
    else
        elf.resize(b.value);
    pm_elf pm;
    std::string error;
    EXPECT_FALSE(read_pm_elf(elf, pm, error));
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(layout, pm_elf_refuses,
                         testing::Values(broken_elf{"truncated_header", 0, 40, 0},
                                         broken_elf{"section_headers_past_end", 0x28, 1u << 30, 8},
                                         broken_elf{"wrong_header_size", 0x3a, 40, 2},
                                         broken_elf{"no_sections", 0x3c, 0, 2},
                                         broken_elf{"not_elf", 0, 0x12345678, 8}),
                         [](const testing::TestParamInfo<broken_elf>& info) { return info.param.name; });

} // namespace
