// The payload builder on the real test kernel: lists, constants, gzip header; and its refusals of
// kernels the image cannot carry, each with a message naming the reason.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/mkbootimage/kernel_elf.h"
#include "tools/mkbootimage/payload.h"

namespace {

// The lambda runs on the first call, so the file is read once and shared by the tests. A file that
// cannot be opened gives an empty vector, not an error. The reference is const: a test that
// damages the ELF must copy it first.
const std::vector<uint8_t>& elf_file()
{
    static const std::vector<uint8_t> elf = [] {
        std::ifstream in(TESTKERNEL_ELF, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return elf;
}

// Parsed once, like the bytes it comes from. An ASSERT cannot be used where a value is returned,
// so a parse error is recorded with ADD_FAILURE and the tests go on with whatever was filled in.
const kernel_elf& parsed()
{
    static const kernel_elf k = [] {
        kernel_elf k;
        std::string error;
        if (!read_kernel_elf(elf_file(), k, error))
            ADD_FAILURE() << error;
        return k;
    }();
    return k;
}

// The first symbol of that name wins. A missing one marks the test failed and yields 0, so the
// caller keeps running on a wrong address and later failures may only be echoes of this one.
uint64_t symbol(const std::string& name)
{
    for (const elf_symbol& s : parsed().symbols)
        if (s.name == name)
            return s.value;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

// List entries hold the low 32 bits of a link address, so the symbol value is cut the same way
// before the search: 0xffffffff81000100 is looked up as 0x81000100.
bool listed(const std::vector<uint32_t>& list, uint64_t address)
{
    return std::find(list.begin(), list.end(), uint32_t(address)) != list.end();
}

// Expects the build with default options to fail and hands back its message. If the build
// succeeds, the EXPECT records that and the returned string is whatever the builder left in it.
std::string refusal(const std::vector<uint8_t>& elf)
{
    payload_result r;
    std::string error;
    EXPECT_FALSE(build_payload(elf, {}, r, error));
    return error;
}

// e_phoff is read from the undamaged file, not from the copy a test is changing, so the offset
// stays right after earlier edits to that copy. With e_phoff 0x40, header 1 is at 0x40 + 56 =
// 0x78.
uint64_t phdr(int i) { return read_le(&elf_file()[0x20], 8) + 56 * uint64_t(i); }

// File offset of the RELA entry whose field is at `address`.
uint64_t rela_entry_for(uint64_t address)
{
    for (const elf_section& s : parsed().sections) {
        if (s.type != SHT_RELA)
            continue;
        // An Elf64_Rela entry is 24 bytes: the field's address at 0, the type in the four bytes at
        // 8, the addend at 16. Callers write at the returned offset to move the field, or at +8 to
        // change its type.
        for (uint64_t off = 0; off < s.size; off += 24)
            if (read_le(&elf_file()[s.offset + off], 8) == address)
                return s.offset + off;
    }
    ADD_FAILURE() << "no relocation at " << address;
    return 0;
}

TEST(PayloadBuilder, ListsHoldTheDeliberateFieldsByClass)
{
    payload_result r;
    std::string error;
    ASSERT_TRUE(build_payload(elf_file(), {}, r, error)) << error;
    EXPECT_TRUE(listed(r.lists.rel64, symbol("tk_field_abs64")));
    EXPECT_TRUE(listed(r.lists.rel64, symbol("tk_field_high_entry")));
    EXPECT_TRUE(listed(r.lists.rel32, symbol("tk_field_abs32s")));
    EXPECT_TRUE(listed(r.lists.inverse, symbol("tk_field_inverse")));
    EXPECT_TRUE(listed(r.lists.inverse, symbol("tk_field_inverse_sym")));
    EXPECT_TRUE(listed(r.lists.inverse, symbol("tk_field_inverse_zero"))); // target in a section at address 0
    // A field that needs no adjustment must be missing from all three lists; finding it in just
    // one would mean it gets shifted at boot.
    for (const auto* list : {&r.lists.rel32, &r.lists.inverse, &r.lists.rel64}) {
        EXPECT_FALSE(listed(*list, symbol("tk_field_pcrel"))) << "PC-relative inside the kernel moves with it";
        EXPECT_FALSE(listed(*list, symbol("tk_field_abs_fixed"))) << "an absolute target does not move";
    }
    EXPECT_TRUE(listed(r.lists.rel64, symbol("tk_code_abs64") + 2));  // movabs immediate
    EXPECT_TRUE(listed(r.lists.rel32, symbol("tk_code_abs32s") + 3)); // mov $imm32 sign-extended
}

TEST(PayloadBuilder, ConstantsAndGzipMember)
{
    payload_result r;
    std::string error;
    ASSERT_TRUE(build_payload(elf_file(), {}, r, error)) << error;
    const std::vector<uint8_t> header = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), r.gzip.begin()));
    EXPECT_EQ(r.compressed_payload_length, r.gzip.size());
    EXPECT_EQ(r.decompressed_image_length, r.image.size());
    // A gzip member ends with the uncompressed length as a little-endian 32-bit word.
    EXPECT_EQ(read_le(&r.gzip[r.gzip.size() - 4], 4), r.image.size());
    EXPECT_EQ(r.default_load_address, 0x1000000u);
    // The entry, bss and end constants are offsets from the kernel's link base, so the base is
    // subtracted from each symbol.
    EXPECT_EQ(r.entry_offset, symbol("tk_entry") - 0xffffffff81000000ull);
    EXPECT_EQ(r.kernel_bss_offset, symbol("__bss_start") - 0xffffffff81000000ull);
    EXPECT_EQ(r.kernel_memory_size, symbol("_end") - 0xffffffff81000000ull);
    // The text size is rounded up to a whole 4 KiB page: an _etext offset of 0x1234 gives 0x2000,
    // and 0x2000 stays 0x2000.
    EXPECT_EQ(r.kernel_text_size, (symbol("_etext") - 0xffffffff81000000ull + 0xfff) & ~0xfffull);
    // The block ends the image: 32-bit list last, read backwards.
    size_t words = 3 + r.lists.rel32.size() + r.lists.inverse.size() + r.lists.rel64.size();
    // Each list has one zero word as terminator, hence the 3. Lists of 2, 1 and 3 entries make 9
    // words, so the block starts 36 bytes before the end, on the terminator that a backward reader
    // meets last.
    size_t block = r.image.size() - 4 * words;
    EXPECT_EQ(read_le(&r.image[block], 4), 0u);
    EXPECT_EQ(read_le(&r.image[r.image.size() - 4], 4), r.lists.rel32.front());
    EXPECT_TRUE(std::equal(r.image.begin(), r.image.begin() + 4, elf_file().begin()));
}

// Every boot reads the payload: it is compressed at libdeflate's strongest level (12).
TEST(PayloadBuilder, PayloadIsAsSmallAsTheStrongestLevelMakesIt)
{
    payload_result r;
    std::string error;
    ASSERT_TRUE(build_payload(elf_file(), {}, r, error)) << error;
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    ASSERT_NE(c, nullptr);
    // The buffer has the worst-case size, so the compressor cannot return 0 for want of room and
    // make the comparison meaningless.
    std::vector<uint8_t> strongest(libdeflate_deflate_compress_bound(c, r.image.size()));
    const size_t length =
        libdeflate_deflate_compress(c, r.image.data(), r.image.size(), strongest.data(), strongest.size());
    libdeflate_free_compressor(c);
    // The member is a 10-byte header without a name, the deflate stream, and 8 bytes of checksum
    // and length.
    EXPECT_EQ(r.gzip.size(), 10 + length + 8);
}

TEST(PayloadBuilder, TestFaultsChangeOnlyWhatTheyName)
{
    payload_options o;
    o.test_bad_elf_magic = true;
    payload_result r;
    std::string error;
    ASSERT_TRUE(build_payload(elf_file(), o, r, error)) << error;
    EXPECT_EQ(r.image[0], 0);
    // Options are reset before each fault so that every build carries just one.
    o = {};
    o.test_bad_p_align = true;
    ASSERT_TRUE(build_payload(elf_file(), o, r, error)) << error;
    EXPECT_EQ(read_le(&r.image[phdr(0) + 0x30], 8), 0x1000u);
    o = {};
    o.test_reloc_outside = true;
    ASSERT_TRUE(build_payload(elf_file(), o, r, error)) << error;
    {
        // One word more than in a normal block: the planted entry is in the image but not counted
        // in r.lists.
        size_t words = 4 + r.lists.rel32.size() + r.lists.inverse.size() + r.lists.rel64.size();
        size_t block = r.image.size() - 4 * words;
        EXPECT_EQ(read_le(&r.image[block], 4), 0u);
        // The planted entry follows the first terminator and names a field 0x1000 bytes past
        // kernel_bss_offset.
        EXPECT_EQ(read_le(&r.image[block + 4], 4), uint32_t(0x81000000u + r.kernel_bss_offset + 0x1000));
    }
    o = {};
    o.gzip_file_name = "vmlinux";
    ASSERT_TRUE(build_payload(elf_file(), o, r, error)) << error;
    EXPECT_EQ(r.gzip[3], 0x08);
    // With the name flag set, the name starts right after the 10 fixed bytes; its zero terminator
    // ends the string built here.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.gzip[10])), "vmlinux");
}

// Each row damages a fresh copy of the kernel in one way and gives a part of the message expected.
// The edits keep other checks satisfied where they could object first, so the intended one is
// reached.
TEST(PayloadBuilder, Refusals)
{
    struct row {
        const char* what;
        void (*mutate)(std::vector<uint8_t>&);
        const char* message;
    } rows[] = {
        {"magic", [](std::vector<uint8_t>& e) { e[0] = 0; }, "not an ELF file"},
        {"class", [](std::vector<uint8_t>& e) { e[4] = 1; }, "not a 64-bit little-endian ELF file"},
        {"machine", [](std::vector<uint8_t>& e) { write_le(&e[0x12], 2, 3); }, "not an x86-64 executable"},
        {"p_align", [](std::vector<uint8_t>& e) { write_le(&e[phdr(0) + 0x30], 8, 0x1000); },
         "p_align 0x1000 is not a multiple of 2 MiB"},
        {"vma-lma",
         [](std::vector<uint8_t>& e) { write_le(&e[phdr(1) + 0x10], 8, read_le(&e[phdr(1) + 0x10], 8) + 0x200000); },
         "VMA - LMA is"},
        {"physical link address",
         [](std::vector<uint8_t>& e) {
             // Virtual and physical addresses of the three segments move together by 2 MiB. VMA -
             // LMA therefore stays the same, and what is left to refuse is the lowest physical
             // address, 0x1000000 + 0x200000 = 0x1200000.
             for (int i = 0; i < 3; i++) {
                 write_le(&e[phdr(i) + 0x10], 8, read_le(&e[phdr(i) + 0x10], 8) + 0x200000);
                 write_le(&e[phdr(i) + 0x18], 8, read_le(&e[phdr(i) + 0x18], 8) + 0x200000);
             }
         },
         "the kernel is linked at physical 0x1200000 (its lowest PT_LOAD), not at 0x1000000"},
        {"destination above source",
         [](std::vector<uint8_t>& e) {
             // Moving the third segment up 6 MiB takes its place in memory from 0x400000 to
             // 0xa00000, above its file offset 0x600000. Both addresses move, to keep VMA - LMA
             // unchanged.
             write_le(&e[phdr(2) + 0x10], 8, read_le(&e[phdr(2) + 0x10], 8) + 0x600000);
             write_le(&e[phdr(2) + 0x18], 8, read_le(&e[phdr(2) + 0x18], 8) + 0x600000);
         },
         "file offset 0x600000 is below its offset in the kernel's memory 0xa00000"},
        {"overlap",
         [](std::vector<uint8_t>& e) {
             // Puts the second segment at the kernel's base, again changing both addresses alike.
             write_le(&e[phdr(1) + 0x10], 8, 0xffffffff81000000ull);
             write_le(&e[phdr(1) + 0x18], 8, 0x1000000);
         },
         "overlap"},
        {"entry", [](std::vector<uint8_t>& e) { write_le(&e[0x18], 8, 0x1200000); }, "entry point 0x1200000"},
        {"field beyond bss",
         [](std::vector<uint8_t>& e) {
             // An 8-byte field starting exactly at __bss_start is already refused here, although
             // the unpack routine accepts an entry at that offset.
             write_le(&e[rela_entry_for(symbol("tk_field_abs64"))], 8, symbol("__bss_start"));
         },
         "beyond kernel_bss_offset"},
        {"unsupported type",
         [](std::vector<uint8_t>& e) { write_le(&e[rela_entry_for(symbol("tk_field_abs64")) + 8], 4, 9); },
         "unsupported relocation: R_X86_64_GOTPCREL at"},
        {"64-bit PC-relative to a fixed target",
         [](std::vector<uint8_t>& e) { write_le(&e[rela_entry_for(symbol("tk_field_abs_fixed")) + 8], 4, 24); },
         "64-bit PC-relative field to a target that does not move"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> e = elf_file();
        r.mutate(e);
        EXPECT_NE(refusal(e).find(r.message), std::string::npos) << refusal(e);
    }
}

// The builder reads outside input: truncated and damaged files are refused or built, never read
// beyond their end (ASan watches).
TEST(PayloadBuilder, TruncatedAndDamagedFilesAreHandled)
{
    const std::vector<uint8_t>& good = elf_file();
    // 63 and 64 lie on either side of a complete ELF header; the last two lengths lose only the
    // tail of the file.
    for (size_t len : {size_t(0), size_t(4), size_t(63), size_t(64), size_t(0x100), size_t(0x200010), good.size() - 1,
                       good.size() - 0x100}) {
        std::vector<uint8_t> e(good.begin(), good.begin() + std::ptrdiff_t(len));
        EXPECT_FALSE(refusal(e).empty()) << len;
    }
    // The fixed seed repeats the same flips on every run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    // Offsets of ELF header fields that steer the parser, such as the table offsets, entry sizes
    // and counts. Only the first byte of each is a target.
    std::vector<size_t> spots = {0x10, 0x18, 0x20, 0x28, 0x36, 0x38, 0x3a, 0x3c, 0x3e};
    for (int i = 0; i < 3; i++)
        for (int f = 0; f < 0x38; f++)
            spots.push_back(size_t(phdr(i)) + size_t(f));
    uint64_t shoff = read_le(&good[0x28], 8);
    // Up to twelve 64-byte section headers, clipped at the end of the file so that no flip lands
    // outside the vector.
    for (size_t f = 0; f < 64 * 12 && shoff + f < good.size(); f++)
        spots.push_back(size_t(shoff + f));
    std::vector<uint8_t> e = good;
    for (int round = 0; round < 1000; round++) {
        size_t at[3];
        uint8_t bit[3];
        for (int n = 0; n < 3; n++) {
            at[n] = spots[rng() % spots.size()];
            bit[n] = uint8_t(1u << (rng() % 8));
            e[at[n]] ^= bit[n];
        }
        kernel_elf k;
        kernel_layout layout;
        relocation_lists lists;
        std::string error;
        // Each stage runs only if the one before succeeded, since it uses that stage's output. No
        // result is checked, because a flip may leave a file that still builds.
        if (read_kernel_elf(e, k, error) && check_kernel_layout(k, layout, error))
            (void)collect_relocations(k, layout.limits, lists, error);
        // Flipping the same bits again restores the file, even when one byte was picked twice, and
        // saves copying several megabytes per round.
        for (int n = 2; n >= 0; n--)
            e[at[n]] ^= bit[n];
    }
}

} // namespace
