// The early serial console from earlyprintk= and console=, the hypervisor sequence, and the
// command-line lookups that read the line through its real-mode segment.
#include "tests/unit/setup/setup_fixture.h"

namespace {

class SetupSerial : public SetupTest {
protected:
    uint32_t divisor(uint16_t base) { return pc().uart_dlm[base] * 256u + pc().uart_dll[base]; }
    void setup_with(const std::string& line)
    {
        set_cmdline(line);
        rm_early_serial_setup();
    }
};

struct serial_case {
    const char* line;
    uint32_t port;
    uint32_t divisor;
};

TEST_F(SetupSerial, OptionForms)
{
    const serial_case cases[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=ttyS1", 0x2f8, 12},
        {"earlyprintk=serial,0x2e8,38400", 0x2e8, 3},
        {"earlyprintk=serial,0x0,115200", 0x3f8, 12}, // port 0: 0x3f8, speed read from "0x0,115200"
        {"earlyprintk=,ttyS0", 0x3f8, 12},
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=vga console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
        {"console=ttyS0", 0, 0},
        {"earlyprintk=ttyS1,9600 console=uart8250,io,0x3f8,115200", 0x2f8, 12},                    // earlyprintk= wins
        {"console=ttyS0 earlyprintk=serial,ttyS1,19200 earlyprintk=serial,ttyS0,38400", 0x3f8, 3}, // last wins
    };
    for (const auto& c : cases) {
        SetUp();
        setup_with(c.line);
        EXPECT_EQ(rm_early_serial_port, c.port) << c.line;
        if (c.port) {
            EXPECT_EQ(divisor(static_cast<uint16_t>(c.port)), c.divisor) << c.line;
            EXPECT_EQ(pc().uart_lcr[c.port], 0x03) << c.line; // 8N1, DLAB off again
        }
    }
}

TEST_F(SetupSerial, ProgramsTheUartInOrder)
{
    setup_with("earlyprintk=serial,ttyS0,115200");
    const std::vector<fake_bios::port_event> want = {{true, 0x3fb, 0x03}, {true, 0x3f9, 0x00},  {true, 0x3fa, 0x00},
                                                     {true, 0x3fc, 0x03}, {false, 0x3fb, 0x03}, {true, 0x3fb, 0x83},
                                                     {true, 0x3f8, 0x01}, {true, 0x3f9, 0x00},  {true, 0x3fb, 0x03}};
    std::vector<fake_bios::port_event> got;
    for (auto& e : pc().ports)
        if (e.port >= 0x3f8 && e.port < 0x400)
            got.push_back(e);
    EXPECT_EQ(got, want);
}

TEST_F(SetupSerial, ConsoleReadsTheSpeedBack)
{
    pc().uart_dll[0x2f8] = 12;
    setup_with("console=uart,io,0x2f8");
    EXPECT_EQ(rm_early_serial_port, 0x2f8u);
    EXPECT_EQ(divisor(0x2f8), 12u);
}

// Mends: a divisor that reads back as 0, or a speed that is 0 once cut to 32 bits, must not divide
// by zero; both fall back to 9600.
TEST_F(SetupSerial, ZeroSpeedsFallBackTo9600)
{
    setup_with("console=uart,io,0x2f8");
    EXPECT_EQ(rm_early_serial_port, 0x2f8u);
    EXPECT_EQ(divisor(0x2f8), 12u);
    SetUp();
    setup_with("console=uart8250,io,0x3f8,4294967296");
    EXPECT_EQ(rm_early_serial_port, 0x3f8u);
    EXPECT_EQ(divisor(0x3f8), 12u);
    SetUp();
    setup_with("console=uart8250,io,0x3f8,0");
    EXPECT_EQ(divisor(0x3f8), 12u);
}

// Mend: "ttyS" at the very end of the value stays on the terminator instead of stepping past it.
TEST_F(SetupSerial, TtySAtTheEndDoesNotReadPastTheValue)
{
    setup_with("earlyprintk=serial,ttyS");
    EXPECT_EQ(rm_early_serial_port, 0x3f8u);
    EXPECT_EQ(divisor(0x3f8), 12u);
    // A full 31-byte value cut off right after "ttyS": the bytes beyond belong to no value.
    SetUp();
    setup_with("earlyprintk=serial,xxxxxxxxxxxxxxxxxxxx,ttyS,115200");
    EXPECT_EQ(rm_early_serial_port, 0x3f8u);
}

TEST_F(SetupSerial, LineAboveOneMegabyteReadsNoOption)
{
    rm_boot_params.hdr.cmd_line_ptr = 0x100000;
    rm_early_serial_setup();
    EXPECT_EQ(rm_early_serial_port, 0u);
    EXPECT_TRUE(pc().ports.empty());
}

TEST_F(SetupSerial, HypervisorSequence)
{
    auto hv = [&](uint8_t reg0) {
        SetUp();
        fake_bios::set_cpu("GenuineIntel", 0x6f1, 0, 0);
        pc().cpuid[{1, 0}].c = 1u << 31;
        pc().cpuid[{0x40000000, 0}] = {0x40000001, 0x766c6f54, 0x6f547865, 0x7865766c}; // "TolvexTolvex"
        pc().indexed_regs[0] = reg0;
        rm_early_serial_setup();
    };
    hv(0x01);
    EXPECT_EQ(pc().indexed_regs[0x44], 0xfe);
    EXPECT_EQ(pc().indexed_regs[0x45], 0x00);
    EXPECT_EQ(pc().indexed_regs[0x1c], 0x04);
    EXPECT_EQ(pc().indexed_regs[0x00], 0x03);
    const std::vector<fake_bios::port_event> want = {
        {true, 0x2e, 0x00}, {false, 0x2f, 0x01}, {true, 0x2e, 0x44}, {true, 0x2f, 0xfe}, {true, 0x2e, 0x45},
        {true, 0x2f, 0x00}, {true, 0x2e, 0x1c},  {true, 0x2f, 0x04}, {true, 0x2e, 0x00}, {true, 0x2f, 0x03}};
    EXPECT_EQ(pc().ports, want);
    hv(0x02); // already done: nothing written
    EXPECT_EQ(pc().ports.size(), 2u);
}

TEST_F(SetupSerial, HypervisorSequenceNeedsItsSignatureAndCpuid)
{
    fake_bios::set_cpu("GenuineIntel", 0x6f1, 0, 0);
    pc().cpuid[{1, 0}].c = 1u << 31;
    pc().cpuid[{0x40000000, 0}] = {0x40000001, 0x4b4d564b, 0x564b4d56, 0x4d}; // another hypervisor
    rm_early_serial_setup();
    EXPECT_TRUE(pc().ports.empty());
    SetUp();
    pc().cpuid_present = false; // the fake aborts if CPUID runs anyway
    rm_early_serial_setup();
    EXPECT_TRUE(pc().ports.empty());
}

class SetupCmdline : public SetupTest {};

TEST_F(SetupCmdline, ValueLookup)
{
    char buf[16];
    set_cmdline("console=ttyS0 console=uart,io,0x2f8");
    EXPECT_EQ(rm_cmdline_option_value(0x20000, "console", buf, sizeof(buf)), 13);
    EXPECT_STREQ(buf, "uart,io,0x2f8");
    set_cmdline("a=hello");
    EXPECT_EQ(rm_cmdline_option_value(0x20000, "a", buf, 4), 5);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(rm_cmdline_option_value(0x20000, "b", buf, 4), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(rm_cmdline_option_value(0, "a", buf, 4), -1);
}

TEST_F(SetupCmdline, FlagLookup)
{
    struct {
        const char* line;
        int want;
    } cases[] = {{"xnokaslr nokaslr=0 nokaslr", 20},
                 {"nokaslr", 1},
                 {"no nokaslr", 4},
                 {"", 0},
                 {"noka", 0},
                 {"\tnokaslr", 2},
                 {"nokaslrx", 0}};
    for (auto& c : cases) {
        set_cmdline(c.line);
        EXPECT_EQ(rm_cmdline_option_flag(0x20000, "nokaslr"), c.want) << c.line;
    }
    EXPECT_EQ(rm_cmdline_option_flag(0, "nokaslr"), -1);
}

TEST_F(SetupCmdline, WindowEndsAtTheSegmentEnd)
{
    // Line at 0x1000c: segment 0x1000, offsets 0xc..0xffff, so 65,524 bytes at most; the word
    // "nokasl" fills the window's last bytes and the "r" after it lies beyond.
    const uint32_t at = 0x1000c;
    std::string line = "first " + std::string(65524 - 6 - 7, 'a') + " nokasl";
    ASSERT_EQ(line.size(), 65524u);
    fake_bios::poke(at, line.data(), line.size());
    fake_bios::poke(at + static_cast<uint32_t>(line.size()), "r", 2);
    EXPECT_EQ(rm_cmdline_option_flag(at, "first"), 1);
    EXPECT_EQ(rm_cmdline_option_flag(at, "nokaslr"), 0);
    EXPECT_EQ(rm_cmdline_option_flag(at, "nokasl"), 0); // cut by the window's end: never a match
    char buf[8];
    fake_bios::poke(at + 65524 - 8, " x=abcde", 8);
    EXPECT_EQ(rm_cmdline_option_value(at, "x", buf, sizeof(buf)), 5);
}

} // namespace
