// The decompressor's console: plain text on a 16550-compatible UART and on the VGA text screen.
// Until the extraction driver configures it every print is dropped (and on the UEFI road it stays so).
#pragma once
#include <stdint.h>

extern uint32_t early_serial_port; // UART base, 0 = no serial output; set by serial_port_init
extern uint16_t vga_crtc_port;     // CRTC index port (0x3b4 or 0x3d4); data port is the next one
extern uint64_t vga_text_base;     // physical address of text memory (0xb0000 or 0xb8000)
extern int32_t vga_cols;           // text columns; 0 = no VGA output
extern int32_t vga_lines;          // text rows; 0 = no VGA output

struct screen_info;

// The VGA state from the loader's screen description; a screen larger than the 32 KiB text window
// stays off, since writing and scrolling it would reach the memory behind the window.
void vga_console_setup(const screen_info& screen);
void serial_put_char(char c);
void vga_scroll_up();
void console_put_string(const char* s);
void console_put_number(uint64_t value, uint32_t base, int32_t min_digits);
void console_put_hex(uint64_t value);
void console_put_dec(uint64_t value);
