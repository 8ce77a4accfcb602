// The setup program's formatter against the host's snprintf where the two agree, and its own
// behaviour where it differs.
#include <cstdio>

#include "tests/unit/setup/setup_fixture.h"

namespace {

template <typename... A> std::string rm(const char* fmt, A... args)
{
    char buf[256];
    const int n = rm_format(buf, fmt, args...);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    return buf;
}

template <typename... A> std::string host(const char* fmt, A... args)
{
    char buf[256];
    std::snprintf(buf, sizeof(buf), fmt, args...);
    return buf;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
TEST(SetupFormat, AgreesWithHostOnIntegers)
{
    const char* formats[] = {"%d",     "%i",   "%u",     "%x",    "%X",    "%o",  "%5d", "%-5d|", "%05d",
                             "%+d",    "% d",  "%.3d",   "%5.3d", "%-8x|", "%#x", "%#X", "%#o",   "%08X",
                             "%#010x", "%+5d", "%-+5d|", "%hd",   "%hu",   "%hx", "%*d", "%.*d"};
    const int values[] = {0, 1, 7, -1, 42, -42, 255, 65535, 131071, 0x7fffffff, -0x7fffffff - 1, 1000000};
    for (const char* f : formats) {
        for (int v : values) {
            // The alternate form's prefix is written for 0 too (own cases below).
            if (v == 0 && std::strchr(f, '#'))
                continue;
            if (std::strchr(f, '*'))
                EXPECT_EQ(rm(f, 6, v), host(f, 6, v)) << f << " " << v;
            else
                EXPECT_EQ(rm(f, v), host(f, v)) << f << " " << v;
        }
    }
}

TEST(SetupFormat, AgreesWithHostOnTextAndCharacters)
{
    EXPECT_EQ(rm("%s|%10s|%-10s|%.2s|%5.1s|", "abc", "abc", "abc", "abc", "abc"),
              host("%s|%10s|%-10s|%.2s|%5.1s|", "abc", "abc", "abc", "abc", "abc"));
    EXPECT_EQ(rm("%c%3c%-3c|", 'x', 'y', 'z'), host("%c%3c%-3c|", 'x', 'y', 'z'));
    EXPECT_EQ(rm("100%% sure"), host("100%% sure"));
    EXPECT_EQ(rm("%*s|%-*s|", 4, "ab", 4, "ab"), host("%*s|%-*s|", 4, "ab", 4, "ab"));
    EXPECT_EQ(rm("%*d|", -4, 7), host("%*d|", -4, 7));
}

// 0, a blank, F00, three blanks, 80x25, six blanks, VGA, three blanks: 25 bytes.
TEST(SetupFormat, MenuLine)
{
    char buf[64];
    EXPECT_EQ(rm_format(buf, "%c %03X %4dx%-7s %-6s", '0', 0x0f00, 80, "25", "VGA"), 25);
    EXPECT_STREQ(buf, "0 F00   80x25      VGA   ");
}

TEST(SetupFormat, OwnCases)
{
    EXPECT_EQ(rm("%5.3d", 7), "  007");
    EXPECT_EQ(rm("%-4x|", 255), "ff  |");
    EXPECT_EQ(rm("%#o", 8), "010");
    EXPECT_EQ(rm("%#o", 0), "00"); // the prefix is written whatever the value
    EXPECT_EQ(rm("%#x", 0), "0x0");
    EXPECT_EQ(rm("%p", reinterpret_cast<void*>(0x1234)), "00001234");
    EXPECT_EQ(rm("%6p|", reinterpret_cast<void*>(0xab)), "    AB|");
    EXPECT_EQ(rm("%q"), "%q");
    EXPECT_EQ(rm("abc%"), "abc%");
    EXPECT_EQ(rm("abc%-08"), "abc%");
    EXPECT_EQ(rm("%hd", 131071), "-1");
    EXPECT_EQ(rm("%hu", 131071), "65535");
    EXPECT_EQ(rm("%.d", 5), "5");
    EXPECT_EQ(rm("%ld %lx %Lu", -5, 0xabc, 3u), "-5 abc 3"); // every integer is 32 bits
    EXPECT_EQ(rm("%.*d", -3, 5), "5");
    int written = -1;
    EXPECT_EQ(rm("ab%ncd", &written), "abcd");
    EXPECT_EQ(written, 2);
}
#pragma GCC diagnostic pop

class SetupPrintf : public SetupTest {};

TEST_F(SetupPrintf, WritesToScreenAndSerialWithCarriageReturns)
{
    rm_early_serial_port = 0x3f8;
    EXPECT_EQ(rm_printf("%s %d\n", "level", 6), 8);
    EXPECT_EQ(pc().screen, "level 6\r\n");
    EXPECT_EQ(pc().serial[0x3f8], "level 6\r\n");
}

TEST_F(SetupPrintf, LongestMessageFits)
{
    const char* longest = "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n";
    EXPECT_EQ(rm_printf("%s", longest), static_cast<int>(std::strlen(longest)));
    EXPECT_EQ(pc().screen.size(), std::strlen(longest) + 1);
}

} // namespace
