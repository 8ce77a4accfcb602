// The real test-kernel payload unpacked on the host equals the reference relocator's placement at
// every displacement, and is byte-identical to the ELF's segments when nothing moves.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "decompressor/unpack.h"
#include "lib/boot_heap.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/unit/unpack/unpack_support.h"
#include "tools/mkbootimage/kernel_elf.h"
#include "tools/mkbootimage/reference_relocator.h"

extern "C" {
// unpack_kernel_image takes these from globals, not arguments, so the last test fills them in
// before its call.
extern uint64_t compressed_payload_length, decompressed_image_length, kernel_memory_size, kernel_text_size,
    default_load_address, kernel_bss_offset;
extern uint8_t payload_begin[1 << 20];
}

namespace {

struct placed_segment {
    uint64_t dest, source, size;
};

std::vector<placed_segment> load_segments()
{
    kernel_elf k;
    std::string error;
    EXPECT_TRUE(read_kernel_elf(testkernel_elf(), k, error)) << error;
    std::vector<placed_segment> out;
    for (const elf_segment& s : k.segments)
        if (s.type == PT_LOAD)
            out.push_back({s.paddr - 0x1000000, s.offset, s.filesz});
    return out;
}

std::vector<uint8_t> unpack_at(int64_t displacement, int64_t& entry)
{
    const payload_result& p = testkernel_payload();
    std::vector<uint8_t> out(reserved_size(p.decompressed_image_length, p.kernel_memory_size), 0xcc);
    reset_unpack_state();
    const kernel_payload payload{p.gzip.data(), p.gzip.size(), p.decompressed_image_length, p.kernel_bss_offset,
                                 p.kernel_text_size};
    EXPECT_NO_HALT(entry = unpack_payload(payload, out.data(), 0x1000000 + uint64_t(displacement), record_error));
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(boot_heap_live, 0);
    return out;
}

void expect_matches_reference(int64_t displacement)
{
    SCOPED_TRACE("displacement " + std::to_string(displacement));
    int64_t entry = -2;
    std::vector<uint8_t> out = unpack_at(displacement, entry);
    EXPECT_EQ(entry, int64_t(read_le(&testkernel_elf()[0x18], 8) - 0x1000000));
    std::vector<uint8_t> ref;
    std::string error;
    ASSERT_TRUE(reference_relocate(testkernel_elf(), displacement, ref, error)) << error;
    for (const placed_segment& s : load_segments()) {
        ASSERT_LE(s.dest + s.size, ref.size());
        EXPECT_EQ(0, std::memcmp(out.data() + s.dest, ref.data() + s.dest, s.size)) << "segment at " << s.dest;
    }
}

TEST(UnpackTestKernel, UnrelocatedIsByteIdenticalToTheSegments)
{
    int64_t entry = -2;
    std::vector<uint8_t> out = unpack_at(0, entry);
    EXPECT_EQ(entry, 0);
    for (const placed_segment& s : load_segments())
        EXPECT_EQ(0, std::memcmp(out.data() + s.dest, testkernel_elf().data() + s.source, s.size));
}

TEST(UnpackTestKernel, MatchesReferenceAtZeroAnd2MiB)
{
    expect_matches_reference(0);
    expect_matches_reference(0x200000);
}

TEST(UnpackTestKernel, MatchesReferenceAtRandom2MiBMultiples)
{
    const payload_result& p = testkernel_payload();
    uint64_t slots =
        (0x40000000 - 0x1000000 - reserved_size(p.decompressed_image_length, p.kernel_memory_size)) / 0x200000;
    std::mt19937_64 rng(0x5eed);
    for (int i = 0; i < 6; i++)
        expect_matches_reference(int64_t(0x200000 * (1 + rng() % slots)));
}

// The relocation really changes what it must: the deliberate fields differ from the link-time bytes.
TEST(UnpackTestKernel, RelocationChangesTheListedFields)
{
    const payload_result& p = testkernel_payload();
    int64_t entry = 0;
    std::vector<uint8_t> out = unpack_at(0x200000, entry);
    for (uint32_t e : p.lists.rel64) {
        uint64_t off = uint64_t(int64_t(int32_t(e))) + 0x7f000000;
        uint64_t v;
        std::memcpy(&v, &out[off], 8);
        EXPECT_EQ(v >> 32, 0xffffffffu);
    }
    EXPECT_FALSE(p.lists.rel32.empty());
    EXPECT_EQ(p.lists.inverse.size(), 3u);
    EXPECT_EQ(p.lists.rel64.size(), 3u);
}

// unpack_kernel_image over the image's own constants, as the UEFI road calls it: the heap bounds
// are unset and get set to the heap area.
TEST(UnpackTestKernel, UnpackKernelImageUsesTheBuildConstants)
{
    const payload_result& p = testkernel_payload();
    ASSERT_LE(p.gzip.size(), sizeof payload_begin);
    std::memcpy(payload_begin, p.gzip.data(), p.gzip.size());
    compressed_payload_length = p.compressed_payload_length;
    decompressed_image_length = p.decompressed_image_length;
    kernel_memory_size = p.kernel_memory_size;
    kernel_text_size = p.kernel_text_size;
    default_load_address = p.default_load_address;
    kernel_bss_offset = p.kernel_bss_offset;
    std::vector<uint8_t> out(reserved_size(p.decompressed_image_length, p.kernel_memory_size));
    reset_unpack_state();
    int64_t entry = -2;
    EXPECT_NO_HALT(entry = unpack_kernel_image(out.data(), 0x1000000 + 0x400000, record_error));
    EXPECT_EQ(entry, int64_t(p.entry_offset));
    EXPECT_EQ(boot_heap_start, boot_heap_area);
    EXPECT_EQ(boot_heap_end, boot_heap_area + BOOT_HEAP_SIZE);
    std::vector<uint8_t> ref;
    std::string error;
    ASSERT_TRUE(reference_relocate(testkernel_elf(), 0x400000, ref, error)) << error;
    for (const placed_segment& s : load_segments())
        EXPECT_EQ(0, std::memcmp(out.data() + s.dest, ref.data() + s.dest, s.size));
}

} // namespace
