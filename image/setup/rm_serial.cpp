// The early serial console: the maker's hypervisor set-up, then earlyprintk= or console=.
#include "image/setup/rm_setup.h"

namespace {
constexpr int RM_DEFAULT_BAUD = 9600;
constexpr int RM_BAUD_BASE = 115200;
constexpr uint32_t RM_SERIAL_BASES[2] = {0x3f8, 0x2f8};

void rm_hypervisor_setup()
{
    if (!rm_cpuid_present())
        return;
    uint32_t a, b, c, d;
    rm_cpuid(1, 0, &a, &b, &c, &d);
    if (!(c & (1u << 31)))
        return;
    uint32_t sig[3];
    rm_cpuid(0x40000000, 0, &a, &sig[0], &sig[1], &sig[2]);
    if (rm_memcmp(sig, "TolvexTolvex", 12))
        return;
    rm_outb(0, 0x2e);
    const uint8_t v = rm_inb(0x2f);
    if (v & 2)
        return;
    rm_indexed_reg_write(0x44, 0xfe);
    rm_indexed_reg_write(0x45, 0x00);
    rm_indexed_reg_write(0x1c, 0x04);
    rm_indexed_reg_write(0x00, static_cast<uint8_t>(v | 2));
}

void rm_parse_earlyprintk(uint32_t cmdline)
{
    char v[32];
    if (rm_cmdline_option_value(cmdline, "earlyprintk", v, sizeof(v)) <= 0)
        return;
    int pos = 0;
    uint32_t port = 0;
    const char* end;
    if (!rm_strncmp(v, "serial", 6)) {
        port = RM_SERIAL_BASES[0];
        pos = 6;
    }
    if (v[pos] == ',')
        pos++;
    if (pos == 7 && !rm_strncmp(v + pos, "0x", 2)) {
        port = static_cast<uint32_t>(rm_strtoull(v + pos, &end, 16));
        if (port == 0 || end == v + pos)
            port = RM_SERIAL_BASES[0];
        else
            pos = static_cast<int>(end - v);
    } else if (!rm_strncmp(v + pos, "ttyS", 4)) {
        const char unit = v[pos + 4];
        port = RM_SERIAL_BASES[unit == '1' ? 1 : 0];
        // "ttyS" at the very end: stay on the terminator.
        pos += unit ? 5 : 4;
    }
    if (v[pos] == ',')
        pos++;
    int baud = static_cast<int>(rm_strtoull(v + pos, &end, 0));
    if (baud == 0 || end == v + pos)
        baud = RM_DEFAULT_BAUD;
    if (port)
        rm_serial_port_init(static_cast<int>(port), baud);
}

int rm_read_back_baud(uint16_t port)
{
    const uint8_t c = rm_inb(port + 3);
    rm_outb(static_cast<uint8_t>(c | 0x80), port + 3);
    const uint8_t low = rm_inb(port);
    const uint8_t high = rm_inb(port + 1);
    rm_outb(c, port + 3);
    const uint32_t divisor = high * 256u + low;
    // An unprogrammed UART reads back 0.
    return divisor ? static_cast<int>(RM_BAUD_BASE / divisor) : RM_DEFAULT_BAUD;
}

void rm_parse_console(uint32_t cmdline)
{
    char o[64];
    if (rm_cmdline_option_value(cmdline, "console", o, sizeof(o)) <= 0)
        return;
    const char* p;
    if (!rm_strncmp(o, "uart8250,io,", 12))
        p = o + 12;
    else if (!rm_strncmp(o, "uart,io,", 8))
        p = o + 8;
    else
        return;
    const char* end;
    const auto port = static_cast<uint32_t>(rm_strtoull(p, &end, 0));
    if (!port)
        return;
    int baud;
    if (*end == ',') {
        baud = static_cast<int>(rm_strtoull(end + 1, nullptr, 0));
        if (baud == 0)
            baud = RM_DEFAULT_BAUD;
    } else {
        baud = rm_read_back_baud(static_cast<uint16_t>(port));
    }
    rm_serial_port_init(static_cast<int>(port), baud);
}
} // namespace

void rm_indexed_reg_write(uint8_t index, uint8_t value)
{
    rm_outb(index, 0x2e);
    rm_outb(value, 0x2f);
}

void rm_serial_port_init(int port, int baud)
{
    const auto base = static_cast<uint16_t>(port);
    rm_outb(0x03, base + 3);
    rm_outb(0x00, base + 1);
    rm_outb(0x00, base + 2);
    rm_outb(0x03, base + 4);
    const int divisor = RM_BAUD_BASE / (baud ? baud : RM_DEFAULT_BAUD);
    const uint8_t c = rm_inb(base + 3);
    rm_outb(static_cast<uint8_t>(c | 0x80), base + 3);
    rm_outb(static_cast<uint8_t>(divisor & 0xff), base);
    rm_outb(static_cast<uint8_t>((divisor >> 8) & 0xff), base + 1);
    rm_outb(static_cast<uint8_t>(c & 0x7f), base + 3);
    rm_early_serial_port = static_cast<uint32_t>(port);
}

void rm_early_serial_setup()
{
    rm_hypervisor_setup();
    const uint32_t cmdline = rm_boot_params.hdr.cmd_line_ptr;
    if (cmdline > 0xfffff)
        return;
    rm_parse_earlyprintk(cmdline);
    if (rm_early_serial_port)
        return;
    rm_parse_console(cmdline);
}
