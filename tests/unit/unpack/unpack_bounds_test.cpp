// The unpack routine on inflated images whose tables point outside the decompressed bytes (the raw
// stream carries no checksum, so a damaged payload can inflate cleanly): each is reported through
// the callback before anything outside them is read or moved. Found by the payload fuzz target.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "decompressor/unpack.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/unit/unpack/synthetic_payload.h"
#include "tests/unit/unpack/unpack_support.h"
#include "tools/mkbootimage/gzip_member.h"

namespace {

constexpr uint64_t BSS = 0x2000;
constexpr uint64_t PH0 = 0x40; // the first program header

class UnpackBounds : public ::testing::Test {
protected:
    void SetUp() override { reset_unpack_state(); }
    std::vector<uint8_t> out = std::vector<uint8_t>(0x200000, 0);

    // The synthetic payload with its image changed by `edit`, compressed again; the one report.
    std::string stop_after(const std::function<void(std::vector<uint8_t>&)>& edit, uint64_t virt = 0x1000000)
    {
        synthetic_payload sp = make_payload({}, BSS);
        edit(sp.image);
        std::string error;
        if (!gzip_compress(sp.image, "", sp.gzip, error))
            throw std::runtime_error(error);
        int64_t rc = 0;
        EXPECT_NO_HALT(rc = unpack_payload(sp.payload(), out.data(), virt, record_error));
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(reported.size(), 1u);
        return reported.empty() ? "" : reported[0];
    }
};

TEST_F(UnpackBounds, ProgramHeadersPastTheImage)
{
    EXPECT_EQ(stop_after([](std::vector<uint8_t>& img) { put64(img, 0x20, img.size() - 8); }),
              "Program headers lie outside the decompressed kernel");
    reset_unpack_state();
    EXPECT_EQ(stop_after([](std::vector<uint8_t>& img) { put64(img, 0x20, ~0ull - 16); }),
              "Program headers lie outside the decompressed kernel");
}

TEST_F(UnpackBounds, LoadSegmentOutsideTheImage)
{
    const std::function<void(std::vector<uint8_t>&)> edits[] = {
        [](std::vector<uint8_t>& img) { put64(img, PH0 + 0x20, img.size()); },         // source runs past the end
        [](std::vector<uint8_t>& img) { put64(img, PH0 + 0x08, ~0ull - 0x100); },      // source offset wraps
        [](std::vector<uint8_t>& img) { put64(img, PH0 + 0x18, 0xfff000); },           // below the link address
        [](std::vector<uint8_t>& img) { put64(img, PH0 + 0x18, 0x1000000 + 0x1001); }, // above its source
        [](std::vector<uint8_t>& img) { put64(img, PH0 + 0x18, 0x1000000 + (1ull << 40)); },
    };
    for (const auto& edit : edits) {
        reset_unpack_state();
        EXPECT_EQ(stop_after(edit), "LOAD segment lies outside the decompressed kernel");
    }
}

TEST_F(UnpackBounds, RelocationListsWithoutTerminators)
{
    // Every word a valid entry (for the field right after the image): the first list never ends.
    std::vector<uint8_t> image(64 + 8);
    for (size_t at = 0; at < 64; at += 4)
        put32(image, at, entry_for(64));
    bool ok = true;
    EXPECT_NO_HALT(ok = apply_relocations(image.data(), 64, 64, 0x200000, record_error));
    EXPECT_FALSE(ok);
    EXPECT_EQ(reported, std::vector<std::string>{"Relocation lists run past the decompressed kernel"});
}

TEST_F(UnpackBounds, ImageShorterThanOneListWord)
{
    uint8_t image[2] = {0, 0};
    bool ok = true;
    EXPECT_NO_HALT(ok = apply_relocations(image, sizeof image, 0, 0x200000, record_error));
    EXPECT_FALSE(ok);
    EXPECT_EQ(reported, std::vector<std::string>{"Relocation lists run past the decompressed kernel"});
}

} // namespace
