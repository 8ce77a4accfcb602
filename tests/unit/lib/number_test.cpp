#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/boot_string.h"

namespace {

struct ull_case {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t end; // offset of the byte that stopped the scan
};

TEST(StringToUll, BasePrefixRule)
{
    const ull_case cases[] = {
        {"0x1f", 0, 31, 4},
        {"0x", 0, 0, 1},
        {"010", 0, 8, 3},
        {"0", 0, 0, 1},
        {"0xg", 16, 0, 2},
        {"0x1F", 16, 31, 4},
        {"1f", 16, 31, 2},
        {"19", 8, 1, 1},
        {"0X10", 0, 16, 4},
        {"09", 0, 0, 1},
        {"123abc", 10, 123, 3},
        {"zz", 36, 0, 0},
        {"fg", 36, 15, 1},
        {"", 0, 0, 0},
        {" 5", 0, 0, 0},
        {"0x10", 10, 0, 1},
        {"18446744073709551617", 10, 1, 20}, // wraps modulo 2^64
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(string_to_ull(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(size_t(end - c.text), c.end) << c.text << " base " << c.base;
    }
    EXPECT_EQ(string_to_ull("42", nullptr, 0), 42u);
}

TEST(StringToLl, MinusNegatesAndPlusIsNotAccepted)
{
    const char* plus = "+5";
    char* end = nullptr;
    EXPECT_EQ(string_to_ll("-0x10", nullptr, 0), -16);
    // Nothing is consumed, so the end pointer stays at the start of the text.
    EXPECT_EQ(string_to_ll(plus, &end, 0), 0);
    EXPECT_EQ(end, plus);
    EXPECT_EQ(string_to_ll("-9223372036854775808", nullptr, 10), INT64_MIN);
    EXPECT_EQ(string_to_ll("77", nullptr, 8), 63);
}

TEST(Atoi, LeadingDecimalDigitsWithWrapAround)
{
    EXPECT_EQ(boot_atoi("123x"), 123);
    EXPECT_EQ(boot_atoi("-1"), 0);
    EXPECT_EQ(boot_atoi(" 1"), 0);
    EXPECT_EQ(boot_atoi("0x10"), 0);
    // 2^32 + 1 wraps to 1, and 2^31 in the next check wraps to the smallest int.
    EXPECT_EQ(boot_atoi("4294967297"), 1);
    EXPECT_EQ(boot_atoi("2147483648"), INT32_MIN);
}

struct strict_case {
    std::string text;
    unsigned base;
    int rc;
    uint64_t value;
};

// The code -34 reports a value over 64 bits, -22 malformed text. One trailing newline is
// tolerated, a second one is not.
TEST(ParseUllStrict, WholeStringOrError)
{
    const strict_case cases[] = {
        {"18446744073709551615", 0, 0, UINT64_MAX},
        {"18446744073709551616", 0, -34, 0},
        {"99999999999999999999999", 0, -34, 0},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x10000000000000000", 0, -34, 0},
        {"01777777777777777777777", 0, 0, UINT64_MAX}, // octal
        {"02000000000000000000000", 0, -34, 0},
        {"12\n", 0, 0, 12},
        {"12\n\n", 0, -22, 0},
        {"12 ", 0, -22, 0},
        {"12x", 0, -22, 0},
        {"+7", 0, 0, 7},
        {"", 0, -22, 0},
        {"+", 0, -22, 0},
        {"0x", 0, -22, 0},
        {"0x", 16, -22, 0},
        {"x1", 16, -22, 0},
        {"0x1a", 16, 0, 26},
        {"1a", 16, 0, 26},
        {"0", 0, 0, 0},
        {"-1", 0, -22, 0},
    };
    for (const auto& c : cases) {
        // An arbitrary start value that must survive whenever parsing fails.
        uint64_t value = 0xabcdef;
        EXPECT_EQ(parse_ull_strict(c.text.c_str(), c.base, &value), c.rc) << '"' << c.text << '"';
        EXPECT_EQ(value, c.rc == 0 ? c.value : 0xabcdef) << '"' << c.text << '"';
    }
}

TEST(ParseUllStrict, OverflowIsReportedEvenWhenLaterDigitsFollow)
{
    uint64_t value = 5;
    // The value overflows at the 21st digit; scanning goes on to the end, which is trailing text.
    EXPECT_EQ(parse_ull_strict("184467440737095516160x", 0, &value), -34);
    EXPECT_EQ(value, 5u);
    unsigned long ul = 9;
    EXPECT_EQ(parse_ul_strict("0x20", 0, &ul), 0);
    EXPECT_EQ(ul, 32u);
}

} // namespace
