// memmove and memcpy against a plain reference (the source copied aside first) for every class of
// distance between the two ranges: a few bytes, words, whole copy blocks, 1 MiB multiples (the ELF
// segments' move), at every alignment and for lengths around the block size. The whole buffer is
// compared, so a store outside the destination fails too.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fakes/boot_string.h"
#include "tests/unit/lib/warn_recorder.h"

namespace {

using copy_fn = void* (*)(void*, const void*, size_t);

constexpr size_t MIB = size_t(1) << 20;
constexpr size_t MARGIN = 16;

struct copy_case {
    size_t distance; // source offset minus destination offset (down) or the reverse (up)
    size_t length;
    size_t align; // offset of the lower range from an 8-byte boundary
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 0x12345678;
    for (uint8_t& b : v) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 24);
    }
    return v;
}

// Copies `length` bytes between two ranges `distance` apart in one buffer; true when the buffer
// equals the reference and the destination was returned.
bool copy_matches(copy_fn fn, const copy_case& c, bool down)
{
    auto buf = pattern(MARGIN + c.align + c.distance + c.length + MARGIN);
    const size_t low = MARGIN + c.align, high = low + c.distance;
    const size_t dst = down ? low : high, src = down ? high : low;
    auto expected = buf;
    const std::vector<uint8_t> aside(expected.begin() + long(src), expected.begin() + long(src + c.length));
    std::copy(aside.begin(), aside.end(), expected.begin() + long(dst));
    void* result = fn(buf.data() + dst, buf.data() + src, c.length);
    return result == buf.data() + dst && buf == expected;
}

std::vector<copy_case> small_cases()
{
    std::vector<size_t> distances;
    for (size_t d = 1; d <= 300; d++)
        distances.push_back(d);
    for (size_t d = 304; d <= 1024; d += 8)
        distances.push_back(d);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; n++)
        lengths.push_back(n);
    for (size_t n : {63u, 64u, 65u, 120u, 127u, 128u, 129u, 135u, 136u, 255u, 256u, 257u, 300u, 1031u})
        lengths.push_back(n);
    std::vector<copy_case> cases;
    for (size_t d : distances)
        for (size_t n : lengths)
            for (size_t a : {0u, 1u, 3u, 7u})
                cases.push_back({d, n, a});
    return cases;
}

std::vector<copy_case> large_cases()
{
    std::vector<copy_case> cases;
    for (size_t d : {MIB - 1, MIB, MIB + 8, 2 * MIB, 2 * MIB + 3})
        for (size_t n : {d - 1, d, d + 1, 2 * d + 77})
            for (size_t a : {0u, 5u})
                cases.push_back({d, n, a});
    return cases;
}

class CopyOverlap : public ::testing::Test {
protected:
    void SetUp() override { warn_recorder::clear(); }

    static void expect_all(copy_fn fn, const std::vector<copy_case>& cases, bool down, const char* name)
    {
        size_t failures = 0;
        for (const copy_case& c : cases) {
            if (copy_matches(fn, c, down))
                continue;
            ADD_FAILURE() << name << (down ? " down" : " up") << ": distance " << c.distance << ", length " << c.length
                          << ", alignment " << c.align;
            if (++failures == 5)
                return;
        }
    }
};

TEST_F(CopyOverlap, DestinationBelowSourceAtEveryDistanceLengthAndAlignment)
{
    expect_all(boot_memmove, small_cases(), true, "memmove");
    expect_all(boot_memcpy, small_cases(), true, "memcpy");
    // A forward copy with the destination below the source is no overlap memcpy reports.
    EXPECT_TRUE(warn_recorder::messages().empty());
}

TEST_F(CopyOverlap, DestinationMebibytesBelowSource)
{
    expect_all(boot_memmove, large_cases(), true, "memmove");
    expect_all(boot_memcpy, large_cases(), true, "memcpy");
    EXPECT_TRUE(warn_recorder::messages().empty());
}

TEST_F(CopyOverlap, DestinationAboveSourceTakesTheBackwardCopy)
{
    std::vector<copy_case> cases;
    for (const copy_case& c : small_cases())
        if (c.align == 3)
            cases.push_back(c);
    expect_all(boot_memmove, cases, false, "memmove");
    expect_all(boot_memmove, large_cases(), false, "memmove");
    EXPECT_TRUE(warn_recorder::messages().empty());
}

} // namespace
