// BIOS register records, character output and the I/O delay.
#include "image/setup/rm_setup.h"

// Gives each call a known start: general registers are zero and the segment registers hold the
// program's own values.
void rm_init_regs(rm_bios_regs* regs)
{
    *regs = rm_bios_regs{};
    // Carry set: a BIOS function that does not exist leaves it, and so reads as failed.
    regs->eflags = X86_EFLAGS_CF;
    regs->ds = regs->es = rm_get_ds();
    regs->fs = rm_get_fs();
    regs->gs = rm_get_gs();
}

void rm_bios_ax(uint8_t intno, uint16_t ax, uint16_t bx, rm_bios_regs* out)
{
    rm_bios_regs in;
    rm_init_regs(&in);
    in.ax = ax;
    in.bx = bx;
    rm_bios_call(intno, &in, out);
}

static void rm_bios_teletype(int c)
{
    rm_bios_regs regs;
    rm_init_regs(&regs);
    regs.ah = 0x0e;
    regs.al = static_cast<uint8_t>(c);
    // Page 0 in BH, colour 7 in BL.
    regs.bx = 0x0007;
    regs.cx = 1;
    rm_bios_call(0x10, &regs, nullptr);
}

static void rm_serial_putchar(int c)
{
    const uint16_t port = static_cast<uint16_t>(rm_early_serial_port);
    // The wait for an empty transmitter is bounded: after 65535 polls the character is sent
    // anyway, so a dead port cannot hang the program.
    for (uint32_t tries = 0xffff; tries; tries--) {
        if (rm_inb(port + 5) & 0x20)
            break;
        rm_pause();
    }
    rm_outb(static_cast<uint8_t>(c), port);
}

static void rm_put_one(int c)
{
    rm_bios_teletype(c);
    if (rm_early_serial_port)
        rm_serial_putchar(c);
}

void rm_putchar(int c)
{
    // A line feed only moves down, so the carriage return goes first.
    if (c == '\n')
        rm_put_one('\r');
    rm_put_one(c);
}

void rm_puts(const char* s)
{
    for (; *s; s++)
        rm_putchar(*s);
}

// The write to port 0x80 serves only for the time it takes.
void rm_io_delay() { rm_outb(0, 0x80); }
