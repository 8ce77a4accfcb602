#include "decompressor/console.h"

#include "decompressor/port_io.h"
#include "include/boot_params.h"
#include "include/cpu.h"
#include "include/phys.h"
#include "lib/string.h"

uint32_t early_serial_port;
uint16_t vga_crtc_port;
uint64_t vga_text_base;
int32_t vga_cols;
int32_t vga_lines;

namespace {

constexpr uint16_t uart_lsr = 5;
constexpr uint8_t lsr_thr_empty = 0x20;
// Bounds the wait for each character, so a UART that never reports ready slows printing but cannot
// hang the boot.
constexpr uint32_t uart_ready_polls = 65535;

constexpr uint8_t crtc_cursor_high = 14;
constexpr uint8_t crtc_cursor_low = 15;

constexpr uint16_t vga_mono_crtc = 0x3b4;
constexpr uint16_t vga_colour_crtc = 0x3d4;
constexpr uint64_t vga_mono_text = 0xb0000;
constexpr uint64_t vga_colour_text = 0xb8000;
constexpr uint64_t vga_text_window = 0x8000;

bool vga_enabled() { return vga_cols > 0 && vga_lines > 0; }

uint8_t* vga_cells() { return static_cast<uint8_t*>(phys_to_virt(vga_text_base)); }

void vga_new_line(int32_t& x, int32_t& y)
{
    x = 0;
    // On the last row y stays put and the text moves up instead, which keeps y below vga_lines.
    if (y + 1 < vga_lines)
        ++y;
    else
        vga_scroll_up();
}

void vga_move_cursor(int32_t x, int32_t y)
{
    // Without a port routine the text still reaches the screen and only the hardware cursor stays
    // behind.
    if (!port_io_table.out_byte)
        return;
    // The CRTC takes a cell index in two halves: with 80 columns, row 24 and column 5 give 1925 =
    // 0x785, sent as 0x07 and 0x85.
    const uint32_t p = static_cast<uint32_t>(y * vga_cols + x);
    const uint16_t data = static_cast<uint16_t>(vga_crtc_port + 1);
    port_io_table.out_byte(crtc_cursor_high, vga_crtc_port);
    port_io_table.out_byte(static_cast<uint8_t>(p >> 8), data);
    port_io_table.out_byte(crtc_cursor_low, vga_crtc_port);
    port_io_table.out_byte(static_cast<uint8_t>(p), data);
}

void vga_put_string(const char* s)
{
    screen_info& screen = active_boot_params->screen_info;
    // The cursor comes from the loader: one outside the screen would address beyond text memory.
    int32_t x = screen.orig_x < vga_cols ? screen.orig_x : vga_cols - 1;
    int32_t y = screen.orig_y < vga_lines ? screen.orig_y : vga_lines - 1;
    for (; *s; ++s) {
        if (*s == '\n') {
            vga_new_line(x, y);
            continue;
        }
        // A cell is a character byte followed by an attribute byte; only the character is written,
        // so the colours already there remain.
        vga_cells()[2 * (y * vga_cols + x)] = static_cast<uint8_t>(*s);
        if (++x >= vga_cols)
            vga_new_line(x, y);
    }
    screen.orig_x = static_cast<uint8_t>(x);
    screen.orig_y = static_cast<uint8_t>(y);
    vga_move_cursor(x, y);
}

} // namespace

void vga_console_setup(const screen_info& screen)
{
    if (screen.orig_video_mode == VIDEO_MODE_MONO) {
        vga_crtc_port = vga_mono_crtc;
        vga_text_base = vga_mono_text;
    } else {
        vga_crtc_port = vga_colour_crtc;
        vga_text_base = vga_colour_text;
    }
    // An 80x25 screen has 2000 cells and takes 4000 of the window's 32768 bytes. The product is
    // formed in 64 bits so that it cannot overflow.
    const uint64_t cells = uint64_t(screen.orig_video_cols) * screen.orig_video_lines;
    const bool fits = 2 * cells <= vga_text_window;
    vga_lines = fits ? screen.orig_video_lines : 0;
    vga_cols = fits ? screen.orig_video_cols : 0;
}

void serial_put_char(char c)
{
    const uint16_t port = static_cast<uint16_t>(early_serial_port);
    for (uint32_t polls = 0; polls < uart_ready_polls; ++polls) {
        // When the polls run out the character is sent all the same.
        if (port_io_table.in_byte(static_cast<uint16_t>(port + uart_lsr)) & lsr_thr_empty)
            break;
        cpu_relax();
    }
    port_io_table.out_byte(static_cast<uint8_t>(c), port);
}

void vga_scroll_up()
{
    uint8_t* cells = vga_cells();
    const uint64_t row_bytes = 2 * static_cast<uint64_t>(vga_cols);
    // Source and destination overlap by all but one row, hence memmove. The attributes move along
    // with the characters.
    memmove(cells, cells + row_bytes, (static_cast<uint64_t>(vga_lines) - 1) * row_bytes);
    uint8_t* last = cells + (static_cast<uint64_t>(vga_lines) - 1) * row_bytes;
    for (int32_t col = 0; col < vga_cols; ++col)
        last[2 * col] = ' ';
}

void console_put_string(const char* s)
{
    if (early_serial_port) {
        // A carriage return goes out before each newline, as a serial terminal otherwise only
        // moves down a line.
        for (const char* p = s; *p; ++p) {
            if (*p == '\n')
                serial_put_char('\r');
            serial_put_char(*p);
        }
    }
    if (vga_enabled() && active_boot_params)
        vga_put_string(s);
}

void console_put_number(uint64_t value, uint32_t base, int32_t min_digits)
{
    char digits[80];
    if (base < 2 || base > 16)
        return;
    if (min_digits > 79)
        min_digits = 79;
    // Digits are produced lowest first, so the buffer is filled from its end. The loop body runs
    // at least once, which prints 0 as "0"; 0x1a with base 16 and min_digits 4 becomes "001a".
    // Base 2 needs at most 64 digits, so only the padding has to be clamped.
    int32_t pos = 79;
    digits[pos] = '\0';
    int32_t produced = 0;
    do {
        const uint32_t d = static_cast<uint32_t>(value % base);
        digits[--pos] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
        ++produced;
    } while ((value != 0 || produced < min_digits) && pos > 0);
    console_put_string(&digits[pos]);
}

void console_put_hex(uint64_t value) { console_put_number(value, 16, 16); }

void console_put_dec(uint64_t value) { console_put_number(value, 10, 1); }
