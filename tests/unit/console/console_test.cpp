/*
 * Feeds text and numbers to the console and compares what arrives at a fake UART, in fake text
 * memory and in the log of port accesses. Serial output goes out whether or not a screen is
 * present, while a column or line count of 0 turns the screen off, which tests use to look at
 * serial alone. The cursor is shared state: it is read from screen_info in the boot page, stored
 * back there and also sent to the display controller. Tests therefore set it before printing and
 * check both places afterwards.
 */
#include "tests/unit/console/console_fixture.h"

#include <vector>

namespace {

using fake_ports::access;
using fake_ports::op;

// Keeps the order of the log, since an index must be written before its data. Reads of these ports
// are kept too, so an unexpected one breaks the comparison.
std::vector<access> crtc_writes()
{
    std::vector<access> out;
    for (const access& a : fake_ports::log()) {
        if (a.port == 0x3d4 || a.port == 0x3d5)
            out.push_back(a);
    }
    return out;
}

// The cursor position counts cells, not bytes, and is split over registers 14 (high) and 15 (low).
// Position 1920, row 24 of 80 columns, is sent as 0x07 and 0x80.
std::vector<access> cursor_at(uint16_t p)
{
    return {{op::out, 0x3d4, 14},
            {op::out, 0x3d5, uint16_t(p >> 8)},
            {op::out, 0x3d4, 15},
            {op::out, 0x3d5, uint16_t(p & 0xff)}};
}

TEST_F(console_test, serial_sends_carriage_return_before_each_line_feed)
{
    vga_cols = 0;
    console_put_string("abc\n\nd");
    EXPECT_EQ(uart.transmitted, "abc\r\n\r\nd");
}

TEST_F(console_test, serial_waits_for_transmitter_then_writes)
{
    // Three status reads find the transmitter busy, each followed by a pause, and the fourth finds
    // it ready: four reads, three pauses.
    uart.busy_polls = 3;
    vga_cols = 0;
    console_put_string("k");
    EXPECT_EQ(uart.transmitted, "k");
    EXPECT_EQ(uart.lsr_reads, 4u);
    EXPECT_EQ(fake_cpu::cpu().pause_calls, 3u);
}

TEST_F(console_test, dead_transmitter_costs_bounded_reads_per_byte_and_byte_is_still_written)
{
    uart.never_ready = true;
    vga_cols = 0;
    console_put_string("ab");
    EXPECT_EQ(uart.transmitted, "ab");
    // The wait gives up after 65535 reads and starts afresh for the next byte, so a dead port
    // slows the boot but cannot hang it.
    EXPECT_EQ(uart.lsr_reads, 2u * 65535u);
}

TEST_F(console_test, text_goes_to_character_bytes_and_keeps_attributes)
{
    *phys_ptr<uint8_t>(text_phys + 1) = 0x1f;
    page->screen_info.orig_x = 0;
    page->screen_info.orig_y = 0;
    console_put_string("hi\r");
    EXPECT_EQ(*cell(0, 0), 'h');
    // A cell is a character byte followed by an attribute byte, and printing may change only the
    // first.
    EXPECT_EQ(*phys_ptr<uint8_t>(text_phys + 1), 0x1f);
    EXPECT_EQ(*cell(1, 0), 'i');
    EXPECT_EQ(*cell(2, 0), '\r'); // only the line feed is special on screen
    EXPECT_EQ(page->screen_info.orig_x, 3);
    EXPECT_EQ(page->screen_info.orig_y, 0);
    EXPECT_EQ(crtc_writes(), cursor_at(3));
    EXPECT_EQ(uart.transmitted, "hi\r"); // no extra carriage return: no line feed
}

TEST_F(console_test, last_cell_scrolls_once_and_cursor_lands_on_last_row)
{
    // The character fills the last cell and the cursor steps to a row that does not exist, so the
    // screen scrolls at once and the character ends up in row 23.
    page->screen_info.orig_x = 79;
    page->screen_info.orig_y = 24;
    for (int x = 0; x < 80; ++x)
        *cell(x, 1) = 'B';
    // Attribute bytes of the last row. Blanking that row after the scroll writes spaces to the
    // character bytes only.
    for (int x = 0; x < 80; ++x)
        *(cell(x, 24) + 1) = 0x4e;
    console_put_string("z");
    EXPECT_EQ(row(0), std::string(80, 'B'));
    EXPECT_EQ(*cell(79, 23), 'z');
    EXPECT_EQ(row(24), std::string(80, ' '));
    EXPECT_EQ(*(cell(5, 24) + 1), 0x4e); // last row's attributes stay
    EXPECT_EQ(page->screen_info.orig_x, 0);
    EXPECT_EQ(page->screen_info.orig_y, 24);
    EXPECT_EQ(crtc_writes(), cursor_at(1920));
}

TEST_F(console_test, line_feed_on_last_row_scrolls_and_returns_to_column_zero)
{
    page->screen_info.orig_x = 10;
    page->screen_info.orig_y = 24;
    *cell(3, 24) = 'q';
    console_put_string("\n");
    EXPECT_EQ(*cell(3, 23), 'q');
    // A line feed on screen includes the return to column 0, so no carriage return is needed
    // there.
    EXPECT_EQ(page->screen_info.orig_x, 0);
    EXPECT_EQ(page->screen_info.orig_y, 24);
}

TEST_F(console_test, empty_string_still_stores_and_moves_cursor)
{
    page->screen_info.orig_x = 4;
    page->screen_info.orig_y = 2;
    console_put_string("");
    // Position 2 * 80 + 4 = 164 is sent even though nothing was printed.
    EXPECT_EQ(crtc_writes(), cursor_at(2 * 80 + 4));
}

// A loader's cursor outside the screen must not address memory past the text buffer.
TEST_F(console_test, cursor_outside_screen_is_clamped_when_read)
{
    const uint64_t text_end = text_phys + 80 * 25 * 2;
    // A guard area behind the 4000 bytes of the screen. Unclamped, column 200 of row 100 would be
    // byte (100 * 80 + 200) * 2 = 16400, which lies inside this area and would be noticed.
    fake_phys::fill(text_end, 0xaa, 0x8000);
    page->screen_info.orig_x = 200;
    page->screen_info.orig_y = 100;
    console_put_string("Q");
    for (uint64_t p = text_end; p < text_end + 0x8000; ++p)
        ASSERT_EQ(*phys_ptr<uint8_t>(p), 0xaa) << std::hex << p;
    EXPECT_EQ(*cell(79, 23), 'Q'); // written at the last cell, then scrolled up
    EXPECT_EQ(page->screen_info.orig_x, 0);
    EXPECT_EQ(page->screen_info.orig_y, 24);
}

TEST_F(console_test, monochrome_screen_uses_its_own_ports_and_memory)
{
    vga_crtc_port = 0x3b4;
    vga_text_base = 0xb0000;
    console_put_string("m");
    EXPECT_EQ(*phys_ptr<uint8_t>(0xb0000), 'm');
    // Two index writes here and two data writes at 0x3b5, one pair for each half of the cursor
    // position.
    EXPECT_EQ(fake_ports::log_of(0x3b4).size(), 2u);
    EXPECT_EQ(fake_ports::log_of(0x3b5).size(), 2u);
    EXPECT_FALSE(fake_ports::touched(0x3d4, 0x3d5));
}

TEST_F(console_test, no_screen_size_means_serial_only)
{
    // One dimension of 0 is enough to turn the screen off; vga_cols keeps its value.
    vga_lines = 0;
    console_put_string("s\n");
    EXPECT_EQ(uart.transmitted, "s\r\n");
    EXPECT_EQ(*cell(0, 0), 0);
    EXPECT_FALSE(fake_ports::touched(0x3d4, 0x3d5));
}

// The loader describes the screen with up to 255 columns and rows; only what fits the 32 KiB
// text window (from 0xb0000 or 0xb8000) is written, anything larger leaves the VGA console off.
TEST_F(console_test, screen_larger_than_the_text_window_stays_off)
{
    struct screen_case {
        uint8_t mode, cols, lines;
        bool on;
    };
    // A screen needs cols * lines * 2 bytes. 128 x 128 takes exactly 32768 and stays on, 255 x 64
    // takes 32640, while 255 x 65 takes 33150 and 128 x 129 takes 33024, both too many.
    const screen_case cases[] = {{3, 80, 25, true},  {3, 132, 60, true},   {3, 128, 128, true},
                                 {3, 255, 64, true}, {3, 255, 65, false},  {3, 255, 255, false},
                                 {7, 80, 25, true},  {7, 128, 129, false}, {3, 0, 25, false}};
    for (const screen_case& c : cases) {
        const uint64_t base = c.mode == VIDEO_MODE_MONO ? 0xb0000 : text_phys;
        fake_phys::fill(0xb0000, 0xaa, 0x50000); // both windows and the option-ROM space behind them
        screen_info screen = {};
        screen.orig_video_mode = c.mode;
        screen.orig_video_cols = c.cols;
        screen.orig_video_lines = c.lines;
        vga_console_setup(screen);
        EXPECT_EQ(vga_text_base, base);
        EXPECT_EQ(vga_crtc_port, c.mode == VIDEO_MODE_MONO ? 0x3b4 : 0x3d4);
        EXPECT_EQ(vga_cols > 0 && vga_lines > 0, c.on) << int(c.cols) << "x" << int(c.lines);
        if (c.on) {
            EXPECT_EQ(vga_cols, c.cols);
            EXPECT_EQ(vga_lines, c.lines);
        }

        // The loader's cursor at the last cell: one character fills it and scrolls the whole screen.
        page->screen_info.orig_x = uint8_t(c.cols - 1);
        page->screen_info.orig_y = uint8_t(c.lines - 1);
        console_put_string("Z\n");
        for (uint64_t p = 0xb0000; p < 0x100000; ++p) {
            // Only the window of the current mode is exempt, so a colour screen must leave the
            // monochrome window alone and the other way round.
            if (p >= base && p < base + 0x8000)
                continue;
            ASSERT_EQ(*phys_ptr<uint8_t>(p), 0xaa)
                << std::hex << p << " " << std::dec << int(c.cols) << "x" << int(c.lines);
        }
    }
}

struct number_case {
    uint64_t value;
    uint32_t base;
    // Shorter numbers are padded with zeros, so 7 in base 2 with 5 digits is 00111. It never
    // shortens a number, and 0 prints one digit even when 0 digits are asked for.
    int32_t min_digits;
    const char* text;
};

class console_number : public console_test, public ::testing::WithParamInterface<number_case> {};

TEST_P(console_number, prints_digits)
{
    vga_cols = 0;
    const number_case& c = GetParam();
    console_put_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(uart.transmitted, c.text);
}

// 2 to the power of 63 in base 2 gives 64 digits, the longest a 64-bit value can need without
// padding.
INSTANTIATE_TEST_SUITE_P(
    table, console_number,
    ::testing::Values(number_case{255, 16, 1, "ff"}, number_case{0, 10, 1, "0"}, number_case{0, 10, 0, "0"},
                      number_case{7, 2, 5, "00111"}, number_case{~0ull, 16, 1, "ffffffffffffffff"},
                      number_case{~0ull, 10, 1, "18446744073709551615"}, number_case{12345, 10, 3, "12345"},
                      number_case{0x8000000000000000ull, 2, 1,
                                  "1000000000000000000000000000000000000000000000000000000000000000"}));

TEST_F(console_test, hex_is_sixteen_digits_and_dec_is_plain)
{
    vga_cols = 0;
    console_put_hex(0x1234);
    console_put_dec(3);
    // Sixteen hex digits, 0000000000001234, directly followed by the decimal 3.
    EXPECT_EQ(uart.transmitted, "00000000000012343");
}

TEST_F(console_test, number_padding_is_bounded_by_its_buffer)
{
    vga_cols = 0;
    console_put_number(1, 10, 500);
    // 500 digits are asked for but 79 characters come out, 78 zeros and the number itself.
    EXPECT_EQ(uart.transmitted, std::string(78, '0') + "1");
}

} // namespace
