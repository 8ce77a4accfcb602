// The A20 line: seen on when linear 0x100200 no longer aliases 0x200; switched on through the
// BIOS, the 8042 keyboard controller or the fast gate at port 0x92.
#include "image/setup/rm_setup.h"

namespace {
constexpr int A20_ATTEMPTS = 255;
constexpr int A20_QUICK_TRIES = 32;
constexpr int A20_SLOW_TRIES = 0x200000;
constexpr uint16_t KBC_DATA = 0x60, KBC_STATUS = 0x64, FAST_A20 = 0x92;

bool rm_a20_bios()
{
    rm_bios_ax(0x15, 0x2401, 0, nullptr);
    return rm_a20_probe(A20_QUICK_TRIES);
}

bool rm_a20_kbc()
{
    (void)rm_kbc_drain();
    rm_outb(0xd1, KBC_STATUS); // write output port
    (void)rm_kbc_drain();
    rm_outb(0xdf, KBC_DATA); // output port with A20 on
    (void)rm_kbc_drain();
    rm_outb(0xff, KBC_STATUS); // null command, which some controllers need
    (void)rm_kbc_drain();
    return rm_a20_probe(A20_SLOW_TRIES);
}

bool rm_a20_fast()
{
    uint8_t v = rm_inb(FAST_A20);
    v = static_cast<uint8_t>((v & 0xfe) | 0x02); // never the reset bit
    rm_outb(v, FAST_A20);
    return rm_a20_probe(A20_SLOW_TRIES);
}
} // namespace

int rm_a20_probe(int tries)
{
    const uint32_t saved = rm_far_read32(0x0000, 0x200);
    uint32_t c = saved;
    uint32_t differs = 0;
    while (tries--) {
        c++;
        rm_far_write32(0x0000, 0x200, c);
        rm_io_delay();
        differs = rm_far_read32(0xffff, 0x210) ^ c;
        if (differs)
            break;
    }
    rm_far_write32(0x0000, 0x200, saved);
    return differs != 0;
}

int rm_kbc_drain()
{
    int ff_left = 32;
    for (uint32_t polls = 100000; polls; polls--) {
        rm_io_delay();
        const uint8_t status = rm_inb(KBC_STATUS);
        if (status == 0xff && --ff_left == 0)
            return -1;
        if (status & 1) {
            rm_io_delay();
            (void)rm_inb(KBC_DATA);
        } else if (!(status & 2)) {
            return 0;
        }
    }
    return -1;
}

int rm_a20_enable()
{
    for (int attempt = 0; attempt < A20_ATTEMPTS; attempt++) {
        if (rm_a20_probe(A20_QUICK_TRIES))
            return 0;
        if (rm_a20_bios())
            return 0;
        const int kbc = rm_kbc_drain();
        if (rm_a20_probe(A20_QUICK_TRIES))
            return 0;
        if (kbc == 0 && rm_a20_kbc())
            return 0;
        if (rm_a20_fast())
            return 0;
    }
    return -1;
}
