#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/cmdline.h"

namespace {

TEST(CharClass, EntriesOfEveryClass)
{
    const struct {
        int from, to;
        uint8_t entry;
    } runs[] = {
        {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0}, {0x21, 0x2f, 0x10},
        {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10},
        {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00},
        {0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
        {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
    };
    int covered = 0;
    for (const auto& r : runs)
        for (int b = r.from; b <= r.to; b++, covered++)
            EXPECT_EQ(char_class_table[b], r.entry) << "byte 0x" << std::hex << b;
    // Shows that the runs add up to the whole table, so a mistyped bound cannot silently leave
    // bytes unchecked.
    EXPECT_EQ(covered, 256);
}

TEST(SkipBlank, StopsAtTheFirstNonWhiteByteOrTheTerminator)
{
    // All seven leading bytes have 0x20 set in their table entry. Byte 0x01 does not, so a control
    // character is not skipped as blank.
    char text[] = " \t\n\r\v\f\xa0x";
    EXPECT_EQ(skip_blank_chars(text), text + 7);
    char blank[] = "  ";
    EXPECT_EQ(skip_blank_chars(blank), blank + 2);
    char control[] = "\x01y";
    EXPECT_EQ(skip_blank_chars(control), control);
}

struct split_case {
    std::string text;
    std::string param;
    const char* val; // null: no value
    std::string next;
};

TEST(SplitNextParam, Table)
{
    const split_case cases[] = {
        {"a=b c", "a", "b", "c"},
        {"a=\"x y\" z", "a", "x y", "z"},
        {"\"a=b c\" d", "a", "b c", "d"},
        {"flag", "flag", nullptr, ""},
        {"=x y", "=x", nullptr, "y"},
        {"a==b", "a", "=b", ""},
        {"a=", "a", "", ""},
        {"a=b\xa0"
         "c",
         "a", "b", "c"},
        {"a=b\t\n  c", "a", "b", "c"},
        {"\"quoted word\"", "quoted word", nullptr, ""},
        {"x=\"unterminated", "x", "unterminated", ""},
        {"k=v\"q\"", "k", "v\"q\"", ""},
        {"", "", nullptr, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back(0);
        char* param = nullptr;
        char* val = reinterpret_cast<char*>(1);
        char* next = split_next_param(text.data(), &param, &val);
        EXPECT_EQ(std::string(param), c.param) << c.text;
        if (c.val)
            EXPECT_EQ(val ? std::string(val) : "<null>", c.val) << c.text;
        else
            EXPECT_EQ(val, nullptr) << c.text;
        EXPECT_EQ(std::string(next), c.next) << c.text;
        EXPECT_LE(next, text.data() + text.size() - 1) << c.text;
    }
}

// A blank ends a word even at its very start, so a caller that does not skip blanks first receives
// an empty word before the real one.
TEST(SplitNextParam, LeadingBlankGivesAnEmptyWord)
{
    char text[] = " \t next";
    char* param;
    char* val;
    char* next = split_next_param(text, &param, &val);
    EXPECT_EQ(param, text);
    EXPECT_STREQ(param, "");
    EXPECT_EQ(val, nullptr);
    EXPECT_STREQ(next, "next");
}

TEST(SplitNextParam, WalksAWholeLine)
{
    char text[] = "nochunk efi=debug \"a=1 2\" last";
    std::vector<std::pair<std::string, std::string>> words;
    // The splitter also skips the blanks after a word, so p is at a word or at the terminator on
    // each pass and no further skipping is needed.
    for (char* p = skip_blank_chars(text); *p;) {
        char *param, *val;
        p = split_next_param(p, &param, &val);
        words.emplace_back(param, val ? val : "-");
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"nochunk", "-"}, {"efi", "debug"}, {"a", "1 2"}, {"last", "-"}};
    EXPECT_EQ(words, expected);
}

TEST(ParseSizeSuffix, PowersOf1024)
{
    const struct {
        const char* text;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"64K", 65536, 3},     {"0x10M", 16ull << 20, 5},
        {"1G", 1ull << 30, 2}, {"2g", 1ull << 31, 2},
        {"10", 10, 2},         {"5Q", 5, 1},
        {"3t", 3ull << 40, 2}, {"1P", 1ull << 50, 2},
        {"1e", 1ull << 60, 2}, {"16E", 0, 3},
        {"010k", 8 << 10, 4},  {"M", 0, 1},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(parse_size_suffix(c.text, &end), c.value) << c.text;
        EXPECT_EQ(size_t(end - c.text), c.end) << c.text;
    }
    EXPECT_EQ(parse_size_suffix("4k", nullptr), 4096u);
}

TEST(ParseIntItem, KindsAndPositions)
{
    const struct {
        const char* text;
        int kind;
        int value;
        size_t advance;
    } cases[] = {
        {"12", 1, 12, 2},    {"12,3", 2, 12, 3}, {"1-4", 3, 1, 1}, {"-5", 1, -5, 2},
        {"0x10,", 2, 16, 5}, {"x", 0, 0, 0},     {"-x", 0, 0, 0},  {"4294967297", 1, 1, 10},
    };
    for (const auto& c : cases) {
        char* p = const_cast<char*>(c.text);
        int value = 77;
        EXPECT_EQ(parse_int_item(&p, &value), c.kind) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(size_t(p - c.text), c.advance) << c.text;
    }
    char* null_pos = nullptr;
    int untouched = 9;
    EXPECT_EQ(parse_int_item(&null_pos, &untouched), 0);
    char empty[] = "";
    char* p = empty;
    EXPECT_EQ(parse_int_item(&p, &untouched), 0);
    EXPECT_EQ(untouched, 9);
}

std::vector<int> int_list(const char* text, int capacity, size_t* consumed = nullptr)
{
    // Slot 0 receives the count even when the capacity is 0, so at least one element is needed.
    std::vector<int> a(size_t(capacity ? capacity : 1), -100);
    char* end = parse_int_list(text, capacity, a.data());
    if (consumed)
        *consumed = size_t(end - text);
    return a;
}

TEST(ParseIntList, RangesAndCounts)
{
    size_t consumed = 0;
    auto a = int_list("1,3-5,9", 8, &consumed);
    // Slot 0 is the count and the values follow: 1, then 3 to 5 expanded, then 9, five in all.
    EXPECT_EQ(std::vector<int>(a.begin(), a.begin() + 6), (std::vector<int>{5, 1, 3, 4, 5, 9}));
    EXPECT_EQ(consumed, 7u);

    // A descending range ends the parse without being counted, though its first number has already
    // been stored in slot 1.
    a = int_list("5-3", 8);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 5);

    a = int_list("1,2,3,4,5", 4, &consumed); // capacity 4: three values
    EXPECT_EQ(a, (std::vector<int>{3, 1, 2, 3}));
    // Parsing stops after the third value and its comma, so the returned position is at the unread
    // "4".
    EXPECT_EQ(consumed, 6u);

    a = int_list("2-9", 4); // a range past the capacity stores what fits
    EXPECT_EQ(std::vector<int>(a.begin() + 1, a.end()), (std::vector<int>{2, 3, 4}));

    EXPECT_EQ(int_list("1,2,x", 8)[0], 2);
    EXPECT_EQ(int_list("", 8)[0], 0);
    EXPECT_EQ(int_list("7", 8)[0], 1);
}

// With capacity 0 the values are counted but not stored, which lets a caller find the needed size
// first; "1,3-5,9" counts 1 + 3 + 1.
TEST(ParseIntList, CapacityZeroCountsOnly)
{
    EXPECT_EQ(int_list("1,3-5,9", 0)[0], 5);
    EXPECT_EQ(int_list("0-99", 0)[0], 100);
}

// Found by the command-line fuzz target: the width of a range and the running count overflowed.
TEST(ParseIntList, WidestRangesSaturate)
{
    // The first hyphen is a sign and the second marks the range. Capacity 4 leaves room for three
    // values, so the count is 3 however wide the range is.
    auto a = int_list("-5-9223372036854775807", 4);
    EXPECT_EQ(std::vector<int>(a.begin(), a.end()), (std::vector<int>{3, -5, -4, -3}));
    a = int_list("0-9223372036854775807,7", 4);
    EXPECT_EQ(a[0], 3);
    EXPECT_EQ(int_list("0-9223372036854775807", 0)[0], INT32_MAX);
    // The count is already at its limit after the range, and the two further items must not push
    // it over.
    EXPECT_EQ(int_list("-2147483648-9223372036854775807,1,2", 0)[0], INT32_MAX);
}

// A match must cover a whole element between commas. An empty list has no elements, not even for
// an empty name, while the gap in "a,,b" counts as an empty element.
TEST(OptionListContains, WholeElementsOnly)
{
    EXPECT_TRUE(option_list_contains("nochunk,debug", "debug"));
    EXPECT_TRUE(option_list_contains("nochunk,debug", "nochunk"));
    EXPECT_FALSE(option_list_contains("nochunk,debug", "de"));
    EXPECT_FALSE(option_list_contains("nochunk,debug", "debugx"));
    EXPECT_FALSE(option_list_contains("nochunk,debug", "chunk"));
    EXPECT_FALSE(option_list_contains("", "debug"));
    EXPECT_FALSE(option_list_contains("", ""));
    EXPECT_TRUE(option_list_contains("a,,b", ""));
    EXPECT_TRUE(option_list_contains("x", "x"));
}

} // namespace
