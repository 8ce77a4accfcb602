#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/fmt.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"

namespace {

// Runs the formatter and checks that the returned count equals the length of the stored string.
// The buffer is filled with a nonzero byte first, so a missing terminator shows up as a wrong
// length. It suits only output that is shorter than 512 bytes and has no zero byte inside; other
// cases call fmt_format directly.
template <typename... Args> std::string ours(const char* format, Args... args)
{
    char buf[512];
    std::memset(buf, 0x7e, sizeof buf);
    const int n = fmt_format(buf, sizeof buf, format, args...);
    EXPECT_EQ(size_t(n), std::strlen(buf)) << format;
    return std::string(buf, size_t(n));
}

// The count from snprintf is used as the string length, so the output has to stay below 512 bytes
// here too.
template <typename... Args> std::string host(const char* format, Args... args)
{
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    return std::string(buf, size_t(n));
}

// Pairs such as "-0" and "+ " are included because one flag overrides the other.
const char* const flag_sets[] = {"", "-", "+", " ", "#", "0", "-0", "+ ", "#0", "-#", "+0", " 0"};
const char* const widths[] = {"", "1", "6", "25"};
// An empty entry means no precision at all, whereas "." and ".0" both mean a precision of zero.
const char* const precisions[] = {"", ".", ".0", ".1", ".5", ".22"};

// Builds every combination of flags, width and precision for one length and conversion: 12 * 4 * 6
// = 288 formats, such as "[%-06.5lld]". The brackets make padding on either side visible when a
// comparison fails.
std::vector<std::string> formats(const char* length, char conversion)
{
    std::vector<std::string> out;
    for (auto f : flag_sets)
        for (auto w : widths)
            for (auto p : precisions)
                out.push_back(std::string("[%") + f + w + p + length + conversion + "]");
    return out;
}

const long long signed_values[] = {0,
                                   1,
                                   -1,
                                   7,
                                   -42,
                                   255,
                                   0x1ff,
                                   0x12345,
                                   -0x12345,
                                   INT_MAX,
                                   INT_MIN,
                                   9999,
                                   10000,
                                   -10000,
                                   65535,
                                   65536,
                                   LLONG_MAX,
                                   LLONG_MIN,
                                   1000000000000000000,
                                   -999999999999999999,
                                   4294967295LL,
                                   4294967296LL,
                                   281474976710655LL,
                                   281474976710656LL};

// Our '#' prints a prefix even for 0 (the host prints none); everything else is shared.
bool shared_with_host(const std::string& format, unsigned long long value, char conversion)
{
    return !(value == 0 && (conversion == 'x' || conversion == 'X') && format.find('#') != std::string::npos);
}

TEST(FmtAgainstHost, SignedConversions)
{
    for (char conversion : {'d', 'i'}) {
        for (const char* length : {"", "h", "hh", "l", "ll"}) {
            for (const auto& format : formats(length, conversion)) {
                for (long long v : signed_values) {
                    // The argument's type must match what the format reads. Here long and long
                    // long are both 64 bits wide, so one long long serves "l" and "ll"; the
                    // shorter lengths take an int, as variadic arguments are promoted to it.
                    const bool wide = length[0] == 'l';
                    if (wide)
                        ASSERT_EQ(ours(format.c_str(), v), host(format.c_str(), v)) << format << " " << v;
                    else
                        ASSERT_EQ(ours(format.c_str(), int(v)), host(format.c_str(), int(v))) << format << " " << v;
                }
            }
        }
    }
}

TEST(FmtAgainstHost, UnsignedConversions)
{
    for (char conversion : {'u', 'o', 'x', 'X'}) {
        for (const char* length : {"", "h", "hh", "l", "ll"}) {
            for (const auto& format : formats(length, conversion)) {
                for (long long sv : signed_values) {
                    const auto v = static_cast<unsigned long long>(sv);
                    const bool wide = length[0] == 'l';
                    const unsigned long long seen = wide               ? v
                                                    : length[0] != 'h' ? unsigned(v)
                                                    : length[1] == 'h' ? uint8_t(v)
                                                                       : uint16_t(v);
                    if (!shared_with_host(format, seen, conversion))
                        continue;
                    if (wide)
                        ASSERT_EQ(ours(format.c_str(), v), host(format.c_str(), v)) << format << " " << v;
                    else
                        ASSERT_EQ(ours(format.c_str(), unsigned(v)), host(format.c_str(), unsigned(v)))
                            << format << " " << v;
                }
            }
        }
    }
}

TEST(FmtAgainstHost, DecimalOfRandom64BitValues)
{
    std::mt19937_64 rng(20261219);
    for (int i = 0; i < 20000; i++) {
        // Shifting by a random 0 to 63 bits spreads the values over all lengths; unshifted ones
        // would nearly always have 19 or 20 digits.
        const unsigned long long v = rng() >> (rng() % 64);
        ASSERT_EQ(ours("%llu", v), host("%llu", v));
        ASSERT_EQ(ours("%lld", (long long)v), host("%lld", (long long)v));
    }
    // Tries the neighbours of each power of ten, where the number of digits changes. The last
    // power tested is 10^18; the next one, 10^19, still fits in 64 bits and ends the loop without
    // wrapping.
    for (unsigned long long p = 1; p != 0 && p <= ULLONG_MAX / 10; p *= 10)
        for (unsigned long long v : {p - 1, p, p + 1})
            ASSERT_EQ(ours("%llu", v), host("%llu", v));
    EXPECT_EQ(ours("%llu", ULLONG_MAX), "18446744073709551615");
}

TEST(FmtAgainstHost, StringsAndCharacters)
{
    const char* const texts[] = {"", "a", "abcdef", "hello, world"};
    for (auto f : {"", "-", "0", "#", "+", " "})
        for (auto w : widths)
            for (auto p : precisions) {
                const std::string fs = std::string("[%") + f + w + p + "s]";
                for (auto t : texts)
                    ASSERT_EQ(ours(fs.c_str(), t), host(fs.c_str(), t)) << fs << " " << t;
                // The precision is left out for %c, so only flags and width vary.
                const std::string fc = std::string("[%") + f + w + "c]";
                ASSERT_EQ(ours(fc.c_str(), 'Q'), host(fc.c_str(), 'Q')) << fc;
            }
    EXPECT_EQ(ours("%d%%%s|%5c|%-3c|", 1, "x", 'y', 'z'), host("%d%%%s|%5c|%-3c|", 1, "x", 'y', 'z'));
    // Each star takes its int from the arguments ahead of the value, giving "     1|2   |003".
    EXPECT_EQ(ours("%*d|%-*d|%.*d", 6, 1, 4, 2, 3, 3), host("%*d|%-*d|%.*d", 6, 1, 4, 2, 3, 3));
}

// Both strings are already built when the table is initialised, so the length check inside ours
// runs before the comparison loop starts.
struct own_case {
    std::string expected;
    std::string got;
};

// An unknown or incomplete conversion ends the output on the spot: "[%f]" yields "[" and even the
// closing bracket is dropped. The same goes for "%5%", although a plain "%%" prints a percent
// sign. The length ll is accepted but has no effect on %c and %s.
TEST(FmtOwnRules, Conversions)
{
    // Zero with precision 0 prints nothing, even with '#'. A negative star width means left
    // alignment, so -5 gives "7    "; a negative star precision counts as none, so "%05.*d" still
    // pads with zeros, while a real precision as in "%08.3d" turns zero padding off. Pointers get
    // 16 digits unless a precision is given. A null string prints "(null)" whole or not at all,
    // which is why precision 5 gives nothing and 6 gives the text.
    const own_case cases[] = {
        {"%", ours("%%")},
        {"abc", ours("abc%")},
        {"x", ours("x%5%y")},
        {"", ours("%.0d", 0)},
        {"", ours("%.0hhu", 0)},
        {"0", ours("%d", 0)},
        {"0x0", ours("%#x", 0)},
        {"0X0", ours("%#X", 0)},
        {"", ours("%#.0x", 0)},
        {"0", ours("%#o", 0)},
        {"010", ours("%#o", 8)},
        {"0XFF", ours("%#X", 255)},
        {"0000000000000000", ours("%p", nullptr)},
        {"0x0000000000001234", ours("%#p", reinterpret_cast<void*>(0x1234))},
        {"ffffffff81000000", ours("%p", reinterpret_cast<void*>(0xffffffff81000000ull))},
        {"  1234", ours("%6.0p", reinterpret_cast<void*>(0x1234))},
        {"-0042", ours("%05d", -42)},
        {"-42  ", ours("%-5d", -42)},
        {"+5", ours("%+d", 5)},
        {" 5", ours("% d", 5)},
        {"+5", ours("%+ d", 5)},
        {"+5", ours("% +d", 5)},
        {"     007", ours("%08.3d", 7)},
        {"7    |", ours("%*d|", -5, 7)},
        {"7", ours("%.*d", -1, 7)},
        {"00007", ours("%05.*d", -1, 7)},
        {"2345", ours("%hx", 0x12345)},
        {"-1", ours("%hhd", 0x1ff)},
        {"-9223372036854775808", ours("%lld", LLONG_MIN)},
        {"18446744073709551615", ours("%llu", ULLONG_MAX)},
        {"(null)", ours("%s", static_cast<const char*>(nullptr))},
        {"", ours("%.3s", static_cast<const char*>(nullptr))},
        {"", ours("%.5s", static_cast<const char*>(nullptr))},
        {"(null)", ours("%.6s", static_cast<const char*>(nullptr))},
        {"(null)", ours("%ls", static_cast<const uint16_t*>(nullptr))},
        {"  (null)", ours("%8s", static_cast<const char*>(nullptr))},
        {"[", ours("[%f]", 1.0)},
        {"[", ours("[%n]", nullptr)},
        {"[", ours("[%zu]", size_t(1))},
        {"[", ours("[%Lx]", 1)},
        {"[", ours("[%jd]", 1)},
        {"[", ours("[%e]", 1)},
        {"[", ours("[%a]", 1)},
        {"[", ours("[%D]", 1)},
        {"[", ours("[%q]", 1)},
        {"[", ours("[%-5]", 1)},
        {"ab", ours("ab%ll")},
        {"1", ours("%lli", 1ll)},
        {"7", ours("%llc", '7')},
        {"ab", ours("%llsb", "a")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

// The count is 3 because the zero byte is an ordinary character of the output. The helper ours
// cannot be used, since strlen would stop after the "a".
TEST(FmtOwnRules, PercentCOfZeroStoresAndCountsAZeroByte)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(fmt_format(buf, sizeof buf, "a%cb", 0), 3);
    EXPECT_EQ(0, std::memcmp(buf, "a\0b\0", 4));
}

TEST(FmtOwnRules, Utf16Strings)
{
    const uint16_t e_acute[] = {0x00e9, 0};
    const uint16_t two_e[] = {0x00e9, 0x00e9, 0};
    const uint16_t lone_high[] = {0xd800, 0};
    const uint16_t lone_low[] = {0xdc00, 'a', 0};
    const uint16_t pair[] = {0xd83d, 0xde00, 0};       // U+1F600
    const uint16_t mixed[] = {'A', 0x20ac, 0x0394, 0}; // A, euro sign, capital delta
    const uint16_t high_then_text[] = {0xd800, 'b', 0};
    EXPECT_EQ(ours("%ls", e_acute), "\xc3\xa9");
    EXPECT_EQ(ours("%.1ls", e_acute), "");
    EXPECT_EQ(ours("%ls", lone_high), "\xef\xbf\xbd");
    EXPECT_EQ(ours("%ls", lone_low), "\xef\xbf\xbd"
                                     "a");
    EXPECT_EQ(ours("%ls", pair), "\xf0\x9f\x98\x80");
    EXPECT_EQ(ours("%.3ls", pair), ""); // a high surrogate with exactly three bytes left stops
    EXPECT_EQ(ours("%.4ls", pair), "\xf0\x9f\x98\x80");
    EXPECT_EQ(ours("%.5ls", high_then_text), "\xef\xbf\xbd"
                                             "b");
    EXPECT_EQ(ours("%.3ls", high_then_text), "");
    EXPECT_EQ(ours("%ls", mixed), "A\xe2\x82\xac\xce\x94");
    EXPECT_EQ(ours("%.4ls", mixed), "A\xe2\x82\xac");
    EXPECT_EQ(ours("%.5ls", mixed), "A\xe2\x82\xac");
    EXPECT_EQ(ours("[%6ls]", e_acute), "[    \xc3\xa9]");
    EXPECT_EQ(ours("[%-4ls]", two_e), "[\xc3\xa9\xc3\xa9]");
    EXPECT_EQ(ours("[%lc]", 0x00e9), "[\xc3\xa9]");
    EXPECT_EQ(ours("[%lc]", 'z'), "[z]");
    EXPECT_EQ(ours("[%3lc]", 0xd800), "[\xef\xbf\xbd]");
    const uint16_t units[] = {'l', 'o', 'a', 'd', 0};
    EXPECT_EQ(ours("%.*ls", 3, units), "loa");
}

TEST(FmtOwnRules, TruncationStoresWhatFitsAndCountsEverything)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Room for 4 bytes means three characters and the terminator; the bytes behind stay untouched.
    // The count is that of the full text, so a caller can measure first with a null buffer and
    // size 0.
    EXPECT_EQ(fmt_format(buf, 4, "abcdef"), 6);
    EXPECT_EQ(0, std::memcmp(buf, "abc\0xxxx", 8));
    EXPECT_EQ(fmt_format(nullptr, 0, "abcdef"), 6);
    // Size 1 leaves room for the terminator alone. The 'b' in the next byte is left over from the
    // first call.
    EXPECT_EQ(fmt_format(buf, 1, "%d", 12345), 5);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'b');
}

TEST(FmtOwnRules, MultiByteCharacterNeedsRoomForTheTerminator)
{
    const uint16_t two_e[] = {0x00e9, 0x00e9, 0};
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Two bytes and the terminator fill the buffer exactly, so the second character is left out
    // but still counted.
    EXPECT_EQ(fmt_format(buf, 3, "%ls", two_e), 4);
    EXPECT_EQ(0, std::memcmp(buf, "\xc3\xa9\0xxxxx", 8));
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(fmt_format(buf, 2, "%ls", two_e), 4); // the first one does not fit either
    EXPECT_EQ(0, std::memcmp(buf, "\0\0xxxxxx", 8));
    std::memset(buf, 'x', sizeof buf);
    // After "a" and the first character two bytes remain, too few for a two-byte character plus
    // terminator. Both are zeroed, and the "b" is not stored either although it would fit on its
    // own. The count covers everything: 1 + 2 + 2 + 1 = 6.
    EXPECT_EQ(fmt_format(buf, 5, "a%lsb", two_e), 6); // only the first character fits
    EXPECT_EQ(0, std::memcmp(buf, "a\xc3\xa9\0\0xxx", 8));
}

// Formats twice from the same list. This works only because fmt_vformat reads from a copy; if it
// advanced the caller's list, the second call would fetch the wrong arguments.
int via_va_list(char* buf, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int first = fmt_vformat(buf, size, format, args);
    const int second = fmt_vformat(buf, size, format, args); // the caller's list was not advanced
    va_end(args);
    EXPECT_EQ(first, second);
    return second;
}

TEST(FmtOwnRules, WorksOnACopyOfTheCallersList)
{
    char buf[32];
    EXPECT_EQ(via_va_list(buf, sizeof buf, "%s=%d", "x", 17), 4);
    EXPECT_STREQ(buf, "x=17");
}

} // namespace

namespace {

// An independent UTF-16 to UTF-8 conversion: pairs join, lone surrogates become U+FFFD.
std::string utf8_of(const std::vector<uint16_t>& units)
{
    std::string out;
    // Appends one code point as one to four bytes, six bits in each trailing byte. For example,
    // 0x20ac gives 0xe2 0x82 0xac.
    auto put = [&](uint32_t c) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    };
    // Stops at the first zero unit, as the formatter does with its terminated input.
    for (size_t i = 0; i < units.size() && units[i]; i++) {
        const uint32_t u = units[i];
        // Zero stands in past the end; it is no low surrogate, so a high one in last place counts
        // as lone.
        const uint32_t next = i + 1 < units.size() ? units[i + 1] : 0;
        if (u >= 0xd800 && u < 0xdc00 && next >= 0xdc00 && next < 0xe000) {
            // Each half supplies ten bits: 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 =
            // 0x1f600. The extra step of i skips the low half, which would otherwise be converted
            // again as a lone surrogate.
            put(0x10000 + ((u - 0xd800) << 10) + (next - 0xdc00));
            i++;
        } else if (u >= 0xd800 && u < 0xe000) {
            put(0xfffd);
        } else {
            put(u);
        }
    }
    return out;
}

std::vector<uint16_t> random_units(std::mt19937& rng)
{
    static const uint16_t pool[] = {'a',    'Z',    0x7f,   0x80,   0xe9,   0x7ff,  0x800,  0x20ac,
                                    0xd7ff, 0xd800, 0xdbff, 0xdc00, 0xdfff, 0xe000, 0xfffd, 0xffff};
    std::vector<uint16_t> units(rng() % 12);
    for (auto& u : units)
        u = pool[rng() % std::size(pool)];
    units.push_back(0);
    return units;
}

TEST(FmtUtf16, RandomStringsMatchAnIndependentConversion)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 20000; round++) {
        const auto units = random_units(rng);
        const std::string expected = utf8_of(units);
        ASSERT_EQ(ours("%ls", units.data()), expected);
        // A precision keeps whole characters only: the output is a prefix of the whole conversion.
        const int precision = int(rng() % 16);
        const std::string cut = ours("%.*ls", precision, units.data());
        ASSERT_LE(cut.size(), size_t(precision));
        ASSERT_EQ(expected.compare(0, cut.size(), cut), 0);
    }
}

// Tries sizes 0 to 11 against strings that are often longer. Whatever the size, the count must be
// the full length and the stored text must end on a character boundary.
TEST(FmtUtf16, SmallBuffersHoldAPrefixOfWholeCharacters)
{
    std::mt19937 rng(9);
    for (int round = 0; round < 20000; round++) {
        const auto units = random_units(rng);
        const std::string whole = utf8_of(units);
        const size_t size = rng() % 12;
        // One byte more than the formatter is told about; it must keep its value. It also keeps
        // the check below valid when the size is 0.
        std::vector<char> buf(size + 1, '\x7e');
        const int n = fmt_format(size ? buf.data() : nullptr, size, "%ls", units.data());
        ASSERT_EQ(size_t(n), whole.size());
        ASSERT_EQ(buf[size], '\x7e'); // nothing stored past the size
        if (!size)
            continue;
        const std::string stored(buf.data());
        ASSERT_LT(stored.size(), size);
        ASSERT_EQ(whole.compare(0, stored.size(), stored), 0);
    }
}

} // namespace
