#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "include/boot_params.h"
#include "lib/cmdline.h"
#include "tests/fakes/phys/fake_phys.h"

namespace {

constexpr uint64_t PAGE_AT = 0x7000;
constexpr uint64_t LINE_AT = 0x20000;

class CmdlineLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_phys::reset();
        active_boot_params = phys_ptr<boot_params>(PAGE_AT);
    }
    void TearDown() override { active_boot_params = nullptr; }

    // Writes size() + 1 bytes so the terminator goes along, then splits the address: the low 32
    // bits into the header field, the high 32 bits into the extension field.
    void set_line(const std::string& text, uint64_t at = LINE_AT)
    {
        fake_phys::write(at, text.c_str(), text.size() + 1);
        active_boot_params->hdr.cmd_line_ptr = uint32_t(at);
        active_boot_params->ext_cmd_line_ptr = uint32_t(at >> 32);
    }
};

TEST_F(CmdlineLookup, AddressJoinsBothHalves)
{
    active_boot_params->hdr.cmd_line_ptr = 0x89abc000;
    active_boot_params->ext_cmd_line_ptr = 0x1;
    EXPECT_EQ(cmdline_address(), 0x189abc000u);
    active_boot_params = nullptr;
    EXPECT_EQ(cmdline_address(), 0u);
}

// The later console= wins, and 13 is the length of "uart,io,0x2f8".
TEST_F(CmdlineLookup, ValueOfTheLastOccurrence)
{
    set_line("console=ttyS0 console=uart,io,0x2f8");
    char buf[32];
    EXPECT_EQ(cmdline_option_value("console", buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "uart,io,0x2f8");
}

// With room for 4 bytes the buffer gets "hel" plus a terminator, while the result 5 tells the
// caller how much was needed. A size of 0 stores nothing, not even the terminator.
TEST_F(CmdlineLookup, LongValueIsCutButItsFullLengthReturned)
{
    set_line("a=hello");
    char buf[8];
    EXPECT_EQ(cmdline_option_value("a", buf, 4), 5);
    EXPECT_STREQ(buf, "hel");
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(cmdline_option_value("a", buf, 0), 5);
    EXPECT_EQ(buf[0], 'Z');
}

TEST_F(CmdlineLookup, ValueTable)
{
    const struct {
        const char* line;
        const char* name;
        int result;
        const char* value;
    } cases[] = {
        {"earlyprintk=serial,ttyS0,115200", "earlyprintk", 19, "serial,ttyS0,115200"},
        {"acpi=off", "acpi_rsdp", -1, ""},
        {"acpi_rsdp=0xe0000 acpi=force", "acpi", 5, "force"},
        {"xacpi=1 acpi=2", "acpi", 1, "2"},
        {"acpi=1 acpix=2", "acpi", 1, "1"},
        {"acpi", "acpi", -1, ""},
        {"acpi=", "acpi", 0, ""},
        {"a=\"x y\"", "a", 2, "\"x"},
        {"=v", "", 1, "v"},
        {"\ta=1\n", "a", 1, "1"},
        {"a=1\xa0"
         "b",
         "a", 3,
         "1\xa0"
         "b"}, // 0xa0 belongs to words here
        {"", "a", -1, ""},
    };
    for (const auto& c : cases) {
        set_line(c.line);
        char buf[64];
        EXPECT_EQ(cmdline_option_value(c.name, buf, sizeof buf), c.result) << c.line;
        EXPECT_STREQ(buf, c.value) << c.line;
    }
}

// The result is the 1-based position of the first whole-word match, or 0 for none. In the first
// row the words before it take 8 + 1 + 9 + 1 = 19 bytes, which gives 20.
TEST_F(CmdlineLookup, FlagTable)
{
    const struct {
        const char* line;
        const char* name;
        int result;
    } cases[] = {
        {"xnokaslr nokaslr=0 nokaslr", "nokaslr", 20},
        {"nokaslr", "nokaslr", 1},
        {"no nokaslr", "nokaslr", 4},
        {"", "nokaslr", 0},
        {"quiet", "nokaslr", 0},
        {"noka", "nokaslr", 0},
        {"nokaslrx", "nokaslr", 0},
        {"nokaslr nokaslr", "nokaslr", 1},
        {"a\tno5lvl\r", "no5lvl", 3},
        {"mem_encrypt=on", "mem_encrypt=on", 1},
        {"a b", "", 0},
        {"x\xa0nokaslr", "nokaslr", 0}, // 0xa0 does not separate words for the lookups
    };
    for (const auto& c : cases) {
        set_line(c.line);
        EXPECT_EQ(cmdline_option_flag(c.name), c.result) << c.line;
    }
}

TEST_F(CmdlineLookup, ZeroAddressMeansNoCommandLine)
{
    char buf[4] = "abc";
    EXPECT_EQ(cmdline_option_flag("nokaslr"), -1);
    EXPECT_EQ(cmdline_option_value("a", buf, sizeof buf), -1);
    EXPECT_EQ(scan_option_flag(0, "x"), -1);
    EXPECT_EQ(scan_option_value(0, "x", buf, sizeof buf), -1);
}

// A line at 12 mod 16 with no terminator anywhere, directly followed by an inaccessible page: the
// lookups read 65,524 bytes at most and never touch the guard page.
class CmdlineWindow : public CmdlineLookup {
protected:
    static constexpr uint64_t START = 0x10000c;
    static constexpr uint64_t WINDOW_END = 0x110000;
    // The base SetUp has to run first, because it resets the fake memory and sets the pointer used
    // below.
    void SetUp() override
    {
        CmdlineLookup::SetUp();
        fake_phys::protect(WINDOW_END, 4096);
        active_boot_params->hdr.cmd_line_ptr = uint32_t(START);
    }
    void TearDown() override
    {
        fake_phys::unprotect(WINDOW_END, 4096);
        CmdlineLookup::TearDown();
    }
    void fill_to_window_end(const std::string& tail)
    {
        fake_phys::fill(START, ' ', WINDOW_END - START);
        fake_phys::write(WINDOW_END - tail.size(), tail.data(), tail.size());
    }
};

// The word must be followed by a separator inside the window. With the extra blank it starts 8
// bytes before the end, at offset 65,516, hence position 65,517.
TEST_F(CmdlineWindow, WordCutByTheWindowEndNeverMatchesAsAFlag)
{
    fill_to_window_end("nokaslr");
    EXPECT_EQ(cmdline_option_flag("nokaslr"), 0);
    fill_to_window_end("nokaslr ");
    EXPECT_EQ(cmdline_option_flag("nokaslr"), int(WINDOW_END - START) - 7);
}

// Unlike a flag, a value may run up to the window end and still counts: 65,524 - 2 bytes of it.
TEST_F(CmdlineWindow, ValueEndsAtTheWindowEnd)
{
    fake_phys::fill(START, 'v', WINDOW_END - START);
    fake_phys::write(START, "a=", 2);
    char buf[16];
    EXPECT_EQ(cmdline_option_value("a", buf, sizeof buf), int(WINDOW_END - START) - 2);
    EXPECT_EQ(std::string(buf), std::string(15, 'v'));
    EXPECT_EQ(cmdline_option_flag("b"), 0);
}

TEST_F(CmdlineWindow, AlignedLineGetsTheWholeWindow)
{
    const uint64_t start = 0x200000;
    // This guard page is the test's own, so it must be released below; the fixture only releases
    // the one at WINDOW_END.
    fake_phys::protect(start + CMDLINE_SCAN_WINDOW, 4096);
    fake_phys::fill(start, 'w', CMDLINE_SCAN_WINDOW);
    fake_phys::write(start, "q=", 2);
    EXPECT_EQ(scan_option_value(start, "q", nullptr, 0), int(CMDLINE_SCAN_WINDOW) - 2);
    fake_phys::unprotect(start + CMDLINE_SCAN_WINDOW, 4096);
}

} // namespace
