// COM1 at 0x3f8, 115200 8N1, programmed by the kernel itself: the report never depends on what
// the loader left in the UART.
#include "testkernel/tk.h"

namespace {
constexpr uint16_t COM1 = 0x3f8;

void serial_raw(char c)
{
    for (uint32_t i = 0; i < 100000 && !(tk_inb(COM1 + 5) & 0x20); i++)
        asm volatile("pause");
    tk_outb(COM1, uint8_t(c));
}
} // namespace

// The divisor latch as the loader or the decompressor left it (LCR restored afterwards).
uint32_t tk_serial_divisor()
{
    uint8_t lcr = tk_inb(COM1 + 3);
    tk_outb(COM1 + 3, lcr | 0x80);
    uint32_t divisor = tk_inb(COM1 + 0) | uint32_t(tk_inb(COM1 + 1)) << 8;
    tk_outb(COM1 + 3, lcr);
    return divisor;
}

void tk_serial_init()
{
    tk_outb(COM1 + 1, 0x00); // no interrupts
    tk_outb(COM1 + 3, 0x80); // divisor latch
    tk_outb(COM1 + 0, 0x01); // 115200
    tk_outb(COM1 + 1, 0x00);
    tk_outb(COM1 + 3, 0x03); // 8N1
    tk_outb(COM1 + 2, 0xc7); // FIFO on, cleared
    tk_outb(COM1 + 4, 0x03); // DTR, RTS
}

void tk_put_char(char c)
{
    if (c == '\n')
        serial_raw('\r');
    serial_raw(c);
}

void tk_put(const char* s)
{
    while (*s)
        tk_put_char(*s++);
}

void tk_put_hex(uint64_t v)
{
    char buf[19];
    int n = 0;
    do {
        uint32_t d = v & 15;
        buf[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
        v >>= 4;
    } while (v);
    tk_put("0x");
    while (n)
        tk_put_char(buf[--n]);
}

void tk_put_dec(uint64_t v)
{
    char buf[21];
    int n = 0;
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        tk_put_char(buf[--n]);
}

// "TK key.i=" (value and end of line follow).
void tk_key_indexed(const char* key, uint32_t i)
{
    tk_put("TK ");
    tk_put(key);
    tk_put_char('.');
    tk_put_dec(i);
    tk_put_char('=');
}

void tk_key_begin(const char* key)
{
    tk_put("TK ");
    tk_put(key);
    tk_put_char('=');
}

void tk_line_end() { tk_put_char('\n'); }

void tk_key_hex(const char* key, uint64_t v)
{
    tk_key_begin(key);
    tk_put_hex(v);
    tk_line_end();
}

void tk_key_dec(const char* key, uint64_t v)
{
    tk_key_begin(key);
    tk_put_dec(v);
    tk_line_end();
}

void tk_key_str(const char* key, const char* v)
{
    tk_key_begin(key);
    tk_put(v);
    tk_line_end();
}

// Printable ASCII as is; backslash and anything else as \xNN, so one value stays on one line.
void tk_put_escaped(const uint8_t* s, size_t max)
{
    for (size_t i = 0; i < max && s[i]; i++) {
        uint8_t c = s[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            tk_put_char(char(c));
        } else {
            const char* hex = "0123456789abcdef";
            tk_put("\\x");
            tk_put_char(hex[c >> 4]);
            tk_put_char(hex[c & 15]);
        }
    }
}
