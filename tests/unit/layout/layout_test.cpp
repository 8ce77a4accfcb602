#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/mkbootimage/checksum.h"
#include "tools/mkbootimage/file_bytes.h"
#include "tools/mkbootimage/inplace_margin.h"
#include "tools/mkbootimage/layout.h"
#include "tools/mkbootimage/pe_header.h"
#include "tools/mkbootimage/pm_link.h"

namespace {

std::vector<uint8_t> gzip_of(const std::vector<uint8_t>& data)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&zs, data.size()) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = uInt(data.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

TEST(checksum, is_the_complement_of_the_standard_crc32)
{
    const char* text = "123456789";
    EXPECT_EQ(image_checksum(reinterpret_cast<const uint8_t*>(text), 9), 0x340bc6d9u);
    const auto data = random_bytes(100000, 7);
    EXPECT_EQ(image_checksum(data.data(), data.size()), ~uint32_t(crc32(0, data.data(), uInt(data.size()))));
    EXPECT_EQ(image_checksum(nullptr, 0), 0xffffffffu);
}

TEST(inplace_gap, follows_how_far_the_output_runs_ahead_of_the_input)
{
    uint64_t gap = 0;
    std::string error;
    const std::vector<uint8_t> zeros(8 << 20, 0);
    const auto zero_gz = gzip_of(zeros);
    ASSERT_TRUE(measure_inplace_gap(zero_gz, gap, error)) << error;
    EXPECT_GT(gap, zeros.size() - zero_gz.size() - inplace_step);
    EXPECT_LE(gap, zeros.size() + inplace_step);

    const auto noise = random_bytes(4 << 20, 3);
    ASSERT_TRUE(measure_inplace_gap(gzip_of(noise), gap, error)) << error;
    EXPECT_LE(gap, 2u * inplace_step); // stored or near-stored blocks: 1 byte in per byte out

    auto broken = zero_gz;
    broken[12] ^= 0xff;
    broken[13] ^= 0xff;
    EXPECT_FALSE(measure_inplace_gap(broken, gap, error));
}

// Links the stand-in protected-mode part around a payload and lays the file out.
class layout_file : public testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "layout_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        kernel = random_bytes(300000, 11);
        kernel.resize(600000, 0);
        gz = gzip_of(kernel);
        pm_link_request r;
        r.pm_part_archive = LAYOUT_FAKE_PM_ARCHIVE;
        r.linker_script = LAYOUT_FAKE_PM_LDS;
        r.work_dir = dir;
        r.gzip = gz;
        r.constants = {{"compressed_payload_length", gz.size()}, {"kernel_bss_offset", 0x1234}};
        std::string path, failed, error;
        ASSERT_TRUE(link_pm_part(r, path, failed, error)) << failed << ": " << error;
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> elf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(read_pm_elf(elf, pm, error)) << error;
        in.gzip = gz;
        in.kernel_release = "9.8.7-test";
        in.decompressed_image_length = kernel.size();
        in.kernel_memory_size = 0x2000000;
        in.default_load_address = 0x1000000;
        ASSERT_TRUE(measure_inplace_gap(gz, in.inplace_gap, error)) << error;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void build()
    {
        std::string error;
        ASSERT_TRUE(lay_out_image(pm, in, file, plan, error)) << error;
    }

    std::string dir;
    std::vector<uint8_t> kernel, gz, file;
    pm_elf pm;
    layout_input in;
    image_plan plan;
};

TEST_F(layout_file, sections_sit_at_their_virtual_addresses)
{
    build();
    ASSERT_EQ(get_le<uint16_t>(file, 0x46), 4); // NumberOfSections
    const char* names[] = {".setup", ".sbat", ".text", ".data"};
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t e = pe_section_table + i * pe_section_entry_size;
        EXPECT_STREQ(reinterpret_cast<const char*>(file.data() + e), names[i]);
        EXPECT_EQ(get_le<uint32_t>(file, e + 12), get_le<uint32_t>(file, e + 20)) << names[i];
        EXPECT_EQ(get_le<uint32_t>(file, e + 20) % 0x200, 0u) << names[i];
    }
    const uint32_t data = pe_section_table + 3 * pe_section_entry_size;
    EXPECT_EQ(get_le<uint32_t>(file, data + 20) + get_le<uint32_t>(file, data + 16), file.size());
    EXPECT_EQ(get_le<uint32_t>(file, pe_optional_header + 0x38), // SizeOfImage = .data virtual end
              get_le<uint32_t>(file, data + 12) + get_le<uint32_t>(file, data + 8));
    EXPECT_EQ(get_le<uint32_t>(file, pe_optional_header + 0x38) % 0x1000, 0u);
    EXPECT_EQ(get_le<uint32_t>(file, pe_optional_header + 0x04), plan.text_size);
    EXPECT_EQ(get_le<uint32_t>(file, pe_optional_header + 0x10), 0x5000 + pm.symbols.at("efi_image_entry"));
}

TEST_F(layout_file, boot_sector_and_setup_header_carry_the_protocol_values)
{
    build();
    EXPECT_EQ(file[0], 'M');
    EXPECT_EQ(file[1], 'Z');
    EXPECT_EQ(get_le<uint32_t>(file, 0x38), 0x818223cdu);
    EXPECT_EQ(file[0x1ef], 0xff); // sentinel for loaders that copy the whole sector
    EXPECT_EQ((file[0x1f1] + 1) * 512u, 0x5000u);
    EXPECT_EQ(file[0x1fe], 0x55);
    EXPECT_EQ(file[0x1ff], 0xaa);
    EXPECT_EQ(file[0x200], 0xeb);
    EXPECT_EQ(0x202 + file[0x201], 0x26c);
    EXPECT_EQ(std::memcmp(file.data() + 0x202, "HdrS", 4), 0);
    EXPECT_EQ(get_le<uint16_t>(file, 0x206), 0x020f);
    EXPECT_EQ(get_le<uint16_t>(file, 0x236), 0x7b);
    EXPECT_EQ(get_le<uint32_t>(file, 0x1f4) * 16u, file.size() - 0x5000);
    const uint32_t payload = 0x5000 + get_le<uint32_t>(file, 0x248);
    EXPECT_EQ(get_le<uint32_t>(file, 0x24c), gz.size());
    EXPECT_EQ(std::memcmp(file.data() + payload, gz.data(), gz.size()), 0);
    EXPECT_EQ(payload - 0x5000 + gz.size(), pm.symbols.at("payload_end"));
    EXPECT_EQ(std::memcmp(file.data() + 0x5000 + get_le<uint32_t>(file, 0x268), "LToP", 4), 0);
    EXPECT_EQ(0x5000 + get_le<uint32_t>(file, 0x264) + 0x200, 0x5000 + pm.symbols.at("efi_handover_protocol_entry"));
    EXPECT_EQ(get_le<uint64_t>(file, 0x258), 0x1000000u);
    EXPECT_EQ(get_le<uint32_t>(file, 0x260), plan.init_size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()) + 0x200 + get_le<uint16_t>(file, 0x20e)),
              "9.8.7-test (ravex-build) #1");
}

TEST_F(layout_file, checksum_word_covers_everything_before_it)
{
    build();
    const uint32_t at = uint32_t(file.size()) - 4;
    EXPECT_EQ(get_le<uint32_t>(file, at), image_checksum(file.data(), at));
    EXPECT_EQ(get_le<uint32_t>(file, pe_checksum_field), 0u);
    EXPECT_EQ(get_le<uint64_t>(file, pe_cert_directory), 0u);
}

TEST_F(layout_file, sbat_text_at_0x4000_with_its_length_as_virtual_size)
{
    build();
    const std::string text(reinterpret_cast<const char*>(file.data()) + 0x4000);
    EXPECT_EQ(text, sbat_text("9.8.7-test"));
    EXPECT_EQ(text.rfind("sbat,1,SBAT Version,sbat,1,", 0), 0u);
    EXPECT_NE(text.find("\nravex.zandel,1,Tolvex Zandel OS,ravex,9.8.7-test,"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(get_le<uint32_t>(file, pe_section_table + pe_section_entry_size + 8), text.size());
    for (uint32_t i = 0x4000 + uint32_t(text.size()); i < 0x5000; ++i)
        ASSERT_EQ(file[i], 0) << i;
}

TEST_F(layout_file, setup_program_is_placed_or_replaced_by_a_halting_stand_in)
{
    build();
    const uint8_t halt[] = {0xfa, 0xf4, 0xeb, 0xfd};
    EXPECT_EQ(std::memcmp(file.data() + 0x26c, halt, 4), 0);
    in.setup_program.assign(0x1000, 0x90);
    build();
    EXPECT_EQ(file[0x26c], 0x90);
    EXPECT_EQ(file[0x126b], 0x90);
    EXPECT_GE(0x200u + get_le<uint16_t>(file, 0x20e), 0x126cu);
    in.setup_program.assign(0x4000 - 0x26c, 0x90);
    std::string error;
    EXPECT_FALSE(lay_out_image(pm, in, file, plan, error));
    EXPECT_NE(error.find("setup program too large"), std::string::npos);
}

TEST_F(layout_file, a_release_that_would_break_the_sbat_record_is_refused)
{
    std::string error;
    for (const char* release : {"1.0,evil", "1.0\nx,1", ""}) {
        in.kernel_release = release;
        EXPECT_FALSE(lay_out_image(pm, in, file, plan, error)) << release;
    }
    in.kernel_release = "6.1.0-rc1 test";
    EXPECT_TRUE(lay_out_image(pm, in, file, plan, error)) << error;
}

TEST_F(layout_file, a_part_without_a_required_symbol_or_payload_is_refused)
{
    std::string error;
    pm_elf broken = pm;
    broken.symbols.erase("kernel_info");
    EXPECT_FALSE(lay_out_image(broken, in, file, plan, error));
    EXPECT_NE(error.find("kernel_info"), std::string::npos);
    layout_input other = in;
    other.gzip.back() ^= 1;
    EXPECT_FALSE(lay_out_image(pm, other, file, plan, error));
    EXPECT_NE(error.find(".payload"), std::string::npos);
}

} // namespace
