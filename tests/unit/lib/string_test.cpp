#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/boot_string.h"
#include "tests/unit/lib/warn_recorder.h"

namespace {

// The result only says equal or different, so it cannot be used for sorting. In the last check the
// bound of 2 leaves out the differing third byte.
TEST(Compare, MemcmpAndBcmpAnswerOneWhicheverSideIsLarger)
{
    const uint8_t low[] = {1, 2, 3}, high[] = {1, 2, 0xff};
    EXPECT_EQ(boot_memcmp(low, high, 3), 1);
    EXPECT_EQ(boot_memcmp(high, low, 3), 1);
    EXPECT_EQ(boot_memcmp(low, low, 3), 0);
    EXPECT_EQ(boot_bcmp(high, low, 3), 1);
    EXPECT_EQ(boot_bcmp(low, high, 2), 0);
}

struct strcmp_case {
    const char* a;
    const char* b;
    int expected;
};

TEST(Compare, StrcmpIsTheUnsignedDifferenceOfTheFirstUnequalBytes)
{
    const strcmp_case cases[] = {
        {"a", "ab", -98},          {"b", "a", 1},    {"abc", "abc", 0}, {"", "", 0}, {"\x80", "\x7f", 1},
        {"\xff", "a", 0xff - 'a'}, {"", "\x01", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boot_strcmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Unlike the strcmp variant, only the sign of the difference is returned, so "a" against "z" is -1
// and not -25. A bound of 0 compares nothing and reports equality.
TEST(Compare, StrncmpAnswersOnlyMinusOneZeroOrOne)
{
    const struct {
        const char *a, *b;
        size_t n;
        int expected;
    } cases[] = {
        {"abc", "xyz", 0, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1}, {"abc", "abd", 2, 0},
        {"ab", "ab", 10, 0},  {"a", "z", 1, -1},     {"\x90", "a", 1, 1},  {"ab", "abc", 3, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boot_strncmp(c.a, c.b, c.n), c.expected) << c.a << " vs " << c.b << " n=" << c.n;
}

TEST(Length, StrnlenStopsAtTheBoundAndAtTheTerminator)
{
    EXPECT_EQ(boot_strnlen("abc", 0), 0u);
    EXPECT_EQ(boot_strnlen("abc", 10), 3u);
    EXPECT_EQ(boot_strnlen("abcdef", 4), 4u);
    EXPECT_EQ(boot_strlen(""), 0u);
    EXPECT_EQ(boot_strlen("hello"), 5u);
}

TEST(Length, StrnlenReadsNothingAtOrBeyondTheBound)
{
    // Four bytes without a terminator; ASan reports any read past them.
    std::vector<char> bytes = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(boot_strnlen(bytes.data(), bytes.size()), 4u);
}

TEST(Search, StrchrFindsTheTerminatorForZero)
{
    const char* s = "hello";
    EXPECT_EQ(boot_strchr(s, 0), s + 5);
    EXPECT_EQ(boot_strchr(s, 'l'), s + 2);
    EXPECT_EQ(boot_strchr(s, 'z'), nullptr);
    const char high[] = "a\xe9";
    // The argument is the int 0xe9, while the stored char may be negative. It has to be converted
    // to char before comparing, or bytes above 0x7f would not be found.
    EXPECT_EQ(boot_strchr(high, 0xe9), high + 1);
}

// Searching "ab" in "aab" needs a restart after a partial match at offset 0. An empty needle
// matches at the start, and a needle longer than the text must not match.
TEST(Search, StrstrEdgeCases)
{
    const char* aab = "aab";
    EXPECT_EQ(boot_strstr(aab, ""), aab);
    EXPECT_EQ(boot_strstr("", "a"), nullptr);
    EXPECT_EQ(boot_strstr(aab, "ab"), aab + 1);
    EXPECT_EQ(boot_strstr(aab, "aab"), aab);
    EXPECT_EQ(boot_strstr(aab, "aabb"), nullptr);
    EXPECT_EQ(boot_strstr(aab, "b"), aab + 2);
    EXPECT_EQ(boot_strstr(aab, "ba"), nullptr);
}

TEST(Fill, MemsetWritesTheLowByteAndReturnsTheDestination)
{
    // The first and last bytes lie outside the filled range and must stay zero. The fill value
    // 0x1ab is cut to 0xab.
    uint8_t buf[9] = {};
    EXPECT_EQ(boot_memset(buf + 1, 0x1ab, 7), buf + 1);
    EXPECT_EQ(buf[0], 0);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(buf[i], 0xab);
    EXPECT_EQ(buf[8], 0);
}

// Lengths around multiples of 8 at all eight offsets cover unaligned starts and leftover tails.
// The largest range ends at 7 + 100 = 107, inside the 128-byte buffer.
TEST(Fill, MemsetFillsExactlyItsRangeAtEveryAlignment)
{
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 100u}) {
            uint8_t buf[128];
            for (uint8_t& b : buf)
                b = 0x11;
            EXPECT_EQ(boot_memset(buf + offset, 0x1ab, n), buf + offset);
            for (size_t i = 0; i < sizeof buf; i++) {
                const bool inside = i >= offset && i < offset + n;
                EXPECT_EQ(buf[i], inside ? 0xab : 0x11) << "offset=" << offset << " n=" << n << " i=" << i;
            }
        }
    }
}

class Copy : public ::testing::Test {
protected:
    void SetUp() override { warn_recorder::clear(); }
    // Gives each byte its index plus one, so a copied byte shows where it came from. Up to 256
    // bytes the values stay distinct; the 256th wraps to 0.
    std::vector<uint8_t> ramp(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = uint8_t(i + 1);
        return v;
    }
};

TEST_F(Copy, OverlappingMemcpyWarnsOnceAndCopiesCorrectly)
{
    auto buf = ramp(8);
    // The destination starts inside the source. A plain forward byte copy would spread the first 1
    // over the whole range instead of moving 1, 2, 3, 4.
    EXPECT_EQ(boot_memcpy(buf.data() + 1, buf.data(), 4), buf.data() + 1);
    EXPECT_EQ(buf, (std::vector<uint8_t>{1, 1, 2, 3, 4, 6, 7, 8}));
    ASSERT_EQ(warn_recorder::messages().size(), 1u);
    EXPECT_EQ(warn_recorder::messages()[0], "Avoiding potentially unsafe overlapping memcpy()!");
}

// Copying to a lower address works in forward order, so it needs no warning. Neither does an empty
// copy or one onto itself.
TEST_F(Copy, MemcpyDownwardOverlapAndEmptyCopyAreSilent)
{
    auto buf = ramp(20);
    boot_memcpy(buf.data(), buf.data() + 1, 19);
    for (size_t i = 0; i < 19; i++)
        EXPECT_EQ(buf[i], i + 2);
    boot_memcpy(buf.data() + 1, buf.data(), 0);
    boot_memcpy(buf.data(), buf.data(), 20);
    EXPECT_TRUE(warn_recorder::messages().empty());
}

TEST_F(Copy, MemmoveHandlesEveryOverlapWithoutWarning)
{
    for (size_t n : {1u, 7u, 8u, 9u, 13u, 31u, 64u, 100u}) {
        for (int shift : {-9, -8, -1, 1, 3, 7, 8, 9, 16, 63}) {
            auto buf = ramp(256);
            auto expected = buf;
            // Starting at 80 keeps all ranges inside the 256 bytes: the lowest destination is 71
            // and the highest end is 143 + 100 = 243. The host's memmove supplies the expected
            // result.
            const size_t src = 80, dst = size_t(80 + shift);
            std::memmove(expected.data() + dst, expected.data() + src, n);
            EXPECT_EQ(boot_memmove(buf.data() + dst, buf.data() + src, n), buf.data() + dst);
            EXPECT_EQ(buf, expected) << "n=" << n << " shift=" << shift;
        }
    }
    EXPECT_TRUE(warn_recorder::messages().empty());
}

TEST_F(Copy, ForwardCopyMovesWordsThenBytesInAscendingOrder)
{
    // A destination 8 bytes below its source: the word-then-byte forward order copies 13 bytes
    // as a plain forward copy would, which a backward copy would not.
    auto buf = ramp(32);
    boot_memmove(buf.data(), buf.data() + 8, 13);
    for (size_t i = 0; i < 13; i++)
        EXPECT_EQ(buf[i], i + 9);
    // Unaligned pointers on both sides.
    auto src = ramp(40), dst = std::vector<uint8_t>(40);
    // Writes bytes 3 to 31, so bytes 2 and 32 must still be zero afterwards.
    boot_memcpy(dst.data() + 3, src.data() + 5, 29);
    EXPECT_EQ(0, std::memcmp(dst.data() + 3, src.data() + 5, 29));
    EXPECT_EQ(dst[2], 0);
    EXPECT_EQ(dst[32], 0);
}

} // namespace
