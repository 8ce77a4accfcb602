/*
 * Checks the exact output of boot_warn and of the two fatal routines on the shared console
 * fixture. Both kinds frame the message with two line feeds on each side; the fatal ones then
 * print a halted notice and stop the CPU. A fatal call does not return, so it runs inside
 * runs_to_halt, which reports that the halt was reached.
 */
#include <string>

#include "decompressor/fatal.h"
#include "tests/unit/console/console_fixture.h"

namespace {

using fatal_test = console_test;

TEST_F(fatal_test, warning_is_framed_by_blank_lines)
{
    boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
    EXPECT_EQ(uart.transmitted, "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");
    // Two line feeds put the 37-character message on row 2. The other 43 cells were never written
    // and stay zero rather than blank. Two more line feeds end on row 4.
    EXPECT_EQ(row(2), "KASLR disabled: 'nokaslr' on cmdline." + std::string(80 - 37, '\0'));
    EXPECT_EQ(page->screen_info.orig_y, 4);
}

TEST_F(fatal_test, fatal_prints_message_and_halted_notice_then_halts)
{
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { boot_fatal("x"); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nx\r\n\r\n -- System halted");
    EXPECT_EQ(fake_cpu::cpu().halts, 1u);
}

TEST_F(fatal_test, formatted_fatal_drops_one_trailing_line_feed)
{
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { boot_fatal_format("TDX: Failed to accept memory\n"); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nTDX: Failed to accept memory\r\n\r\n -- System halted");
}

TEST_F(fatal_test, formatted_fatal_formats_its_arguments)
{
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { boot_fatal_format("SVSM: error %d at %#llx\n\n", -5, 0x1000ull); }));
    // Only one of the two trailing line feeds is removed, so three remain before the notice.
    EXPECT_EQ(uart.transmitted, "\r\n\r\nSVSM: error -5 at 0x1000\r\n\r\n\r\n -- System halted");
}

TEST_F(fatal_test, formatted_fatal_keeps_at_most_1023_characters)
{
    vga_cols = 0;
    const std::string long_text(2000, 'y');
    EXPECT_TRUE(fake_cpu::runs_to_halt([&] { boot_fatal_format("%s", long_text.c_str()); }));
    // The limit applies to the formatted message alone; the frame and the notice are still printed
    // whole.
    EXPECT_EQ(uart.transmitted, "\r\n\r\n" + std::string(1023, 'y') + "\r\n\r\n -- System halted");
}

// On the UEFI road nothing of the console is set: a fatal stop only halts.
TEST_F(fatal_test, unconfigured_console_prints_nothing_and_still_halts)
{
    early_serial_port = 0;
    vga_cols = vga_lines = 0;
    // With the fake ports removed, the zero port and zero screen size alone must keep the console
    // quiet.
    fake_ports::uninstall();
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { boot_fatal("nobody sees this"); }));
    boot_warn("nor this");
    EXPECT_EQ(uart.transmitted, "");
    EXPECT_EQ(*cell(0, 0), 0);
}

} // namespace
