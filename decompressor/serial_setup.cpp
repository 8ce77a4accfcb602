#include "decompressor/serial_setup.h"

#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "include/cpu.h"
#include "lib/cmdline.h"
#include "lib/string.h"

namespace {

constexpr uint32_t uart_clock = 115200;
constexpr int32_t default_baud = 9600;
constexpr uint32_t first_port = 0x3f8;
constexpr uint32_t second_port = 0x2f8;

constexpr uint16_t uart_data = 0; // transmit register / divisor latch low
constexpr uint16_t uart_ier = 1;  // interrupt enable / divisor latch high
constexpr uint16_t uart_fcr = 2;
constexpr uint16_t uart_lcr = 3;
constexpr uint16_t uart_mcr = 4;
constexpr uint8_t lcr_dlab = 0x80;
constexpr uint8_t lcr_8n1 = 0x03;
constexpr uint8_t mcr_dtr_rts = 0x03;

uint8_t in(uint32_t port, uint16_t reg) { return port_io_table.in_byte(static_cast<uint16_t>(port + reg)); }

void out(uint8_t value, uint32_t port, uint16_t reg)
{
    port_io_table.out_byte(value, static_cast<uint16_t>(port + reg));
}

bool hypervisor_is_tolvex()
{
    // The hypervisor leaf below is meaningful only when this bit is set.
    if (!(cpuid(1, 0).ecx & (1u << 31)))
        return false;
    const cpuid_regs id = cpuid(0x40000000, 0);
    char sig[12];
    __builtin_memcpy(sig, &id.ebx, 4);
    __builtin_memcpy(sig + 4, &id.ecx, 4);
    __builtin_memcpy(sig + 8, &id.edx, 4);
    return memcmp(sig, "TolvexTolvex", 12) == 0;
}

// This hypervisor's virtual super-I/O chip needs one register sequence before its UART works.
void apply_hypervisor_quirk()
{
    if (!hypervisor_is_tolvex())
        return;
    // Port 0x2e selects a register and 0x2f carries its value; bit 1 of register 0 already set
    // means there is nothing to do.
    port_io_table.out_byte(0x00, 0x2e);
    const uint8_t v = port_io_table.in_byte(0x2f);
    if (v & 0x02)
        return;
    // Register 0 comes last, setting the bit tested above while keeping its other bits.
    const uint8_t pairs[4][2] = {{0x44, 0xfe}, {0x45, 0x00}, {0x1c, 0x04}, {0x00, uint8_t(v | 0x02)}};
    for (const auto& pair : pairs) {
        port_io_table.out_byte(pair[0], 0x2e);
        port_io_table.out_byte(pair[1], 0x2f);
    }
}

// A port whose low 16 bits are 0 would program the DMA controller's registers: never a UART.
bool usable_port(uint32_t port) { return static_cast<uint16_t>(port) != 0; }

int32_t parse_baud(const char* text)
{
    const int32_t baud = static_cast<int32_t>(string_to_ull(text, nullptr, 0));
    // A zero rate, as from text without a number, must not reach the divisor calculation.
    return baud ? baud : default_baud;
}

void serial_from_earlyprintk()
{
    char arg[32] = {}; // zeroed: the parse below looks a few bytes past short values
    if (cmdline_option_value("earlyprintk", arg, sizeof(arg)) <= 0)
        return;
    uint32_t port = 0;
    const char* pos = arg;
    bool after_port = false;
    if (strncmp(arg, "serial", 6) == 0) {
        port = first_port;
        pos = arg + 6;
        if (arg[6] == ',' && arg[7] == '0' && arg[8] == 'x') {
            char* end;
            const uint64_t value = string_to_ull(arg + 7, &end, 16);
            if (value == 0 || end == arg + 7) {
                pos = arg + 7;
            } else {
                port = static_cast<uint32_t>(value);
                pos = end;
            }
            after_port = true;
        } else if (arg[6] == ',') {
            pos = arg + 7;
        }
    } else if (arg[0] == ',') {
        pos = arg + 1;
    }
    if (!after_port && strncmp(pos, "ttyS", 4) == 0) {
        port = pos[4] == '1' ? second_port : first_port;
        pos += pos[4] ? 5 : 4; // never past the terminator of a value ending in "ttyS"
    }
    if (*pos == ',')
        ++pos;
    const int32_t baud = parse_baud(pos);
    if (port && usable_port(port))
        serial_port_init(port, baud);
}

// The rate the UART already runs at, from its divisor latch.
int32_t current_baud(uint32_t port)
{
    const uint8_t lcr = in(port, uart_lcr);
    // With DLAB set, offsets 0 and 1 expose the divisor latch instead of the data and interrupt
    // registers, so the old LCR must be restored afterwards.
    out(static_cast<uint8_t>(lcr | lcr_dlab), port, uart_lcr);
    const uint8_t low = in(port, uart_data);
    const uint8_t high = in(port, uart_ier);
    out(lcr, port, uart_lcr);
    // A latch holding 12 means 115200 / 12 = 9600 baud.
    const uint32_t divisor = high * 256u + low;
    // A latch of 0 gives no rate; the default is the one a fresh UART set-up would choose.
    return divisor ? static_cast<int32_t>(uart_clock / divisor) : default_baud;
}

void serial_from_console()
{
    char arg[64] = {};
    if (cmdline_option_value("console", arg, sizeof(arg)) <= 0)
        return;
    const char* number;
    if (strncmp(arg, "uart8250,io,", 12) == 0)
        number = arg + 12;
    else if (strncmp(arg, "uart,io,", 8) == 0)
        number = arg + 8;
    else
        return;
    char* end;
    const uint32_t port = static_cast<uint32_t>(string_to_ull(number, &end, 0));
    if (end == number || !usable_port(port))
        return;
    // "uart,io,0x3f8,115200" sets a new rate; without the comma the UART keeps the rate it is
    // running at.
    const int32_t baud = *end == ',' ? parse_baud(end + 1) : current_baud(port);
    serial_port_init(port, baud);
}

} // namespace

void setup_early_serial()
{
    apply_hypervisor_quirk();
    serial_from_earlyprintk();
    if (early_serial_port)
        return;
    serial_from_console();
}

void serial_port_init(uint32_t port, int32_t baud)
{
    out(lcr_8n1, port, uart_lcr);
    out(0x00, port, uart_ier);
    out(0x00, port, uart_fcr);
    out(mcr_dtr_rts, port, uart_mcr);
    // 9600 baud gives 12, split below into low byte 12 and high byte 0; 115200 gives 1.
    const int32_t divisor = static_cast<int32_t>(uart_clock) / (baud ? baud : default_baud);
    const uint8_t c = in(port, uart_lcr);
    out(static_cast<uint8_t>(c | lcr_dlab), port, uart_lcr);
    out(static_cast<uint8_t>(divisor), port, uart_data);
    out(static_cast<uint8_t>(divisor >> 8), port, uart_ier);
    // Clearing DLAB turns offset 0 back into the transmit register; otherwise console output would
    // land in the divisor latch.
    out(static_cast<uint8_t>(c & 0x7f), port, uart_lcr);
    early_serial_port = port;
}
