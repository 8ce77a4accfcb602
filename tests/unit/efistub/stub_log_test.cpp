// The stub's logger: levels and markers, truncation, and the UTF-8 to UTF-16 console writer.
#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::console_text;
using fake_uefi::fw;

class StubLog : public StubTest {};

struct level_case {
    int32_t level;
    const char* format;
    const char* shown; // console text, "" when suppressed
    int32_t result;
};

TEST_F(StubLog, LevelsDecideWhatIsShown)
{
    const level_case cases[] = {
        {7, "\0013ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
        {7, "\0014WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
        {7, "\0016info\n", "EFI stub: info\r\n", 5},
        {7, "\0017DEBUG: d\n", "", 0},
        {4, "\0013ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
        {4, "\0014WARNING: w\n", "", 0},
        {4, "\0016info\n", "", 0},
        {10, "\0017DEBUG: d\n", "EFI stub: DEBUG: d\r\n", 9},
        {10, "\0014WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
        // Continuation marker and non-markers: no prefix, shown at every level.
        {4, "\001crest\n", "rest\r\n", 5},
        {4, "\0019x\n", "\0019x\r\n", 4},
        {0, "plain\n", "plain\r\n", 6},
    };
    for (const auto& c : cases) {
        SetUp();
        stub_log_level = c.level;
        EXPECT_EQ(efi_stub_log(c.format), c.result) << c.format + 1;
        EXPECT_EQ(console_text(), c.shown) << c.format + 1;
    }
}

TEST_F(StubLog, OptionsSetTheLevelLaterWordWins)
{
    struct {
        const char* cmdline;
        int32_t level;
    } cases[] = {{"quiet", 4}, {"efi=debug", 10}, {"quiet efi=debug", 10}, {"efi=debug quiet", 4}, {"efi=nochunk", 7}};
    for (const auto& c : cases) {
        SetUp();
        ASSERT_EQ(efi_scan_cmdline_options(c.cmdline), EFI_SUCCESS);
        EXPECT_EQ(stub_log_level, c.level) << c.cmdline;
    }
}

TEST_F(StubLog, MessageOf255BytesIsWholeOf256IsTruncated)
{
    // No marker, so the text alone counts. At 256 bytes the first 255 are still printed, followed
    // by a notice, and the result turns to -1.
    std::string fits(255, 'a'), over(256, 'b');
    EXPECT_EQ(efi_stub_log("%s", fits.c_str()), 255);
    EXPECT_EQ(console_text(), fits);
    SetUp();
    EXPECT_EQ(efi_stub_log("%s", over.c_str()), -1);
    EXPECT_EQ(console_text(), std::string(255, 'b') + "[Message truncated]\r\n");
}

std::u16string units_of(const char* utf8)
{
    efi_con_out_write_utf8(utf8);
    return fw().console;
}

TEST_F(StubLog, Utf8BecomesUtf16WithCrLf)
{
    struct {
        const char* in;
        std::u16string out;
    } cases[] = {
        {"a\nb", u"a\r\nb"},
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"\xc3\xa9", u"\x00e9"},
        {"\xe9", u"\x00e9"},
        {"\xc0\x80", u"\x00c0\x0080"},                     // overlong
        {"\xed\xa0\x80", u"\x00ed\x00a0\x0080"},           // encoded surrogate
        {"\xe2\x82", u"\x00e2\x0082"},                     // cut short by the terminator
        {"\xf4\x90\x80\x80", u"\x00f4\x0090\x0080\x0080"}, // above U+10FFFF
        {"\xff", u"\x00ff"},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(units_of(c.in), c.out) << c.in;
    }
}

TEST_F(StubLog, LongTextIsWrittenInChunksOf126Units)
{
    std::string text(300, 'x');
    efi_con_out_write_utf8(text.c_str());
    // 300 units make 126 + 126 + 48; the rest is written at the end of the text.
    ASSERT_EQ(fw().console_writes.size(), 3u);
    EXPECT_EQ(fw().console_writes[0].size(), 126u);
    EXPECT_EQ(fw().console_writes[1].size(), 126u);
    EXPECT_EQ(fw().console_writes[2].size(), 48u);
}

TEST_F(StubLog, PairsAndLineFeedsNeverSplitAChunkPastItsRoom)
{
    // 125 ASCII then a surrogate pair: the pair lands whole in the first write (127 units).
    std::string text(125, 'y');
    // One unit of room is left when the pair arrives. It is not divided, so the first write grows
    // to 127 units and the next starts at "z".
    text += "\xf0\x9f\x98\x80z\n";
    efi_con_out_write_utf8(text.c_str());
    ASSERT_EQ(fw().console_writes.size(), 2u);
    EXPECT_EQ(fw().console_writes[0].size(), 127u);
    EXPECT_EQ(fw().console_writes[1], u"z\r\n");
}

} // namespace
