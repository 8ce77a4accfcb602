// The fake PC's BIOS services and I/O ports.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fakes/bios/fake_bios.h"

using namespace fake_bios;

namespace {
// Carry is cleared as firmly as it is set: the handlers work on a copy of the caller's registers,
// so a carry left from before the call would otherwise read as a failure.
void set_carry(rm_bios_regs& r, bool on)
{
    if (on)
        r.eflags |= X86_EFLAGS_CF;
    else
        r.eflags &= ~X86_EFLAGS_CF;
}

// EBX is used directly as the index into f.e820, and the next one comes from the reply, not from
// index + 1, so a table can end early, repeat or jump. With two replies, EBX = 2 returns carry and
// writes nothing.
void int15_e820(rm_bios_regs& r)
{
    machine& f = m();
    // Counted before the checks, so refused calls count too.
    f.e820_calls++;
    const uint32_t index = r.ebx;
    if (r.edx != SMAP || r.ecx < 20 || index >= f.e820.size()) {
        set_carry(r, true);
        return;
    }
    const e820_reply& reply = f.e820[index];
    void* buffer = r.es == f.ds ? near_pointer(r.di) : nullptr;
    if (!buffer) {
        std::fprintf(stderr, "fake_bios: E820 buffer ES:DI %04x:%04x is not the program's\n", r.es, r.di);
        std::abort();
    }
    std::memcpy(buffer, &reply.entry, sizeof(reply.entry));
    r.eax = reply.eax;
    r.ecx = 20;
    r.ebx = reply.next_ebx;
    // Buffer and registers are filled in even when the reply asks for carry, so a caller has to
    // look at the flag.
    set_carry(r, reply.carry);
}

// A function matched by no test here returns with every register and flag as the caller passed
// them, carry included.
void int15(rm_bios_regs& r)
{
    machine& f = m();
    if (r.ax == 0xe820)
        return int15_e820(r);
    if (r.ax == 0xe801) {
        if (!f.e801_supported)
            return set_carry(r, true);
        r.ax = f.e801_ax;
        r.bx = f.e801_bx;
        r.cx = f.e801_cx;
        r.dx = f.e801_dx;
        return set_carry(r, false);
    }
    if (r.ah == 0x88) {
        r.ax = f.ext88_ax;
        return set_carry(r, f.ext88_carry);
    }
    if (r.ax == 0xec00)
        return set_carry(r, false);
    if (r.ax == 0xe980) {
        r.eax = f.ist.a;
        r.ebx = f.ist.b;
        r.ecx = f.ist.c;
        r.edx = f.ist.d;
        return set_carry(r, false);
    }
    if (r.ax == 0x2401) {
        if (f.bios_a20_works) {
            f.a20 = true;
            r.ah = 0;
            return set_carry(r, false);
        }
        // 0x86 in AH is the BIOS code for an unsupported function; f.a20 keeps its state.
        r.ah = 0x86;
        return set_carry(r, true);
    }
}

void int16(rm_bios_regs& r)
{
    machine& f = m();
    if (r.ah == 0x02)
        r.al = f.shift_flags;
    // A key is typed only after one poll has seen none, so a flush before a prompt finds nothing.
    if (r.ah == 0x01) {
        // ready must be taken before key_typed is updated. With one key queued and key_typed
        // false, the first poll sets ZF (no key) and arms the key; the second clears ZF.
        const bool ready = f.key_typed && f.next_key < f.keys.size();
        f.key_typed = f.next_key < f.keys.size();
        if (ready)
            r.eflags &= ~X86_EFLAGS_ZF;
        else
            r.eflags |= X86_EFLAGS_ZF;
    }
    if (r.ah == 0x00) {
        // Real firmware would block here; aborting ends the test instead of hanging it.
        if (f.next_key >= f.keys.size()) {
            std::fprintf(stderr, "fake_bios: waiting for a key that never comes\n");
            std::abort();
        }
        r.al = f.keys[f.next_key++];
        // The next key needs an empty poll of its own before AH = 01h reports it.
        f.key_typed = false;
    }
}

// The seconds in DH advance with the number of reads, not with time: reads 0 to 3 give 0, reads 4
// to 7 give 1, and after 240 reads it is 0 again. A loop waiting for the second to change
// therefore ends.
void int1a(rm_bios_regs& r)
{
    if (r.ah == 0x02)
        r.dh = static_cast<uint8_t>((m().rtc_reads++ / 4) % 60);
}

// Writes the BIOS data area fields that describe the text screen: columns at 0x44a, last row
// number at 0x484, character height at 0x485. 25 rows are stored as 24, so rows must be at least
// 1.
void bda_text_geometry(uint16_t cols, uint16_t rows, uint16_t height)
{
    uint8_t c[2] = {static_cast<uint8_t>(cols), static_cast<uint8_t>(cols >> 8)};
    poke(0x44a, c, 2);
    uint8_t r = static_cast<uint8_t>(rows - 1);
    poke(0x484, &r, 1);
    uint8_t h[2] = {static_cast<uint8_t>(height), 0};
    poke(0x485, h, 2);
}

void vbe(rm_bios_regs& r)
{
    machine& f = m();
    // AX still holds 0x4fxx on this path, not 0x004f, which is how a caller learns that there is
    // no VBE.
    if (!f.vbe_present)
        return;
    switch (r.al) {
    case 0x00: {
        auto* info = static_cast<uint8_t*>(near_pointer(r.di));
        std::memcpy(info, "VESA", 4);
        std::memcpy(info + 4, &f.vbe_version, 2);
        std::memcpy(info + 0x0a, &f.vbe_capabilities, 4);
        std::memcpy(info + 0x12, &f.vbe_total_memory, 2);
        std::vector<uint16_t> numbers;
        for (auto& [number, mode] : f.vbe_modes)
            numbers.push_back(number);
        numbers.insert(numbers.end(), f.vbe_list_extra.begin(), f.vbe_list_extra.end());
        if (f.vbe_list_end_marker)
            numbers.push_back(0xffff);
        const uint16_t reserved = 0x22;
        // A far pointer is stored offset first, then segment. 0xc000:0x0100 is linear 0xc0100, the
        // address the other branch pokes.
        const uint16_t list[2] = {f.vbe_list_in_block ? static_cast<uint16_t>(r.di + reserved) : uint16_t(0x0100),
                                  f.vbe_list_in_block ? r.es : uint16_t(0xc000)};
        std::memcpy(info + 0x0e, list, 4);
        if (f.vbe_list_in_block) {
            // The block is one memory with what far reads at ES:DI see: the bytes go to both.
            const size_t room = (256 - reserved) / 2;
            // Room is (256 - 34) / 2 = 111 numbers; a longer list is cut there, end marker
            // included.
            if (numbers.size() > room)
                numbers.resize(room);
            std::memcpy(info + reserved, numbers.data(), numbers.size() * 2);
            // This copies the whole block, so it has to follow the header fields and the list.
            poke(linear(r.es, r.di), info, 256);
        } else {
            poke(0xc0100, numbers.data(), numbers.size() * 2);
        }
        r.ax = 0x004f;
        return;
    }
    case 0x01:
        f.vbe_mode_info_calls++;
        for (auto& [number, mode] : f.vbe_modes) {
            if (number != r.cx)
                continue;
            auto* mi = static_cast<uint8_t*>(near_pointer(r.di));
            // Only some fields are written below, so bytes left from an earlier query could pass
            // for this mode's data; the whole block must arrive zeroed.
            for (int i = 0; i < 256; i++)
                if (mi[i]) {
                    std::fprintf(stderr, "fake_bios: mode block not cleared before 4F01h\n");
                    std::abort();
                }
            std::memcpy(mi, &mode.attributes, 2);
            std::memcpy(mi + 0x10, &mode.pitch, 2);
            std::memcpy(mi + 0x12, &mode.x, 2);
            std::memcpy(mi + 0x14, &mode.y, 2);
            mi[0x18] = mode.planes;
            mi[0x19] = mode.bpp;
            mi[0x1b] = mode.model;
            mi[0x1d] = mode.pages;
            std::memcpy(mi + 0x1f, mode.masks, 8);
            std::memcpy(mi + 0x28, &mode.lfb, 4);
            r.ax = 0x004f;
            return;
        }
        // AL = 4Fh says the function exists, AH = 01h that it failed.
        r.ax = 0x014f;
        return;
    case 0x02:
        // The mask drops the flag bits above the mode number: BX = 0x4118 matches mode 0x118,
        // while vbe_mode_set keeps the full 0x4118.
        for (auto& [number, mode] : f.vbe_modes)
            if (number == (r.bx & 0x1ff)) {
                f.vbe_mode_set = r.bx;
                r.ax = 0x004f;
                return;
            }
        r.ax = 0x014f;
        return;
    case 0x08:
        if (f.vbe_dac_switchable && r.bl == 0) {
            r.bh = 8;
            r.ax = 0x004f;
        } else {
            r.ax = 0x014f;
        }
        return;
    case 0x0a:
        if (f.vbe_pm_interface) {
            r.es = 0xc000;
            r.di = 0x1234;
            r.ax = 0x004f;
        }
        return;
    }
}

void int10(rm_bios_regs& r)
{
    machine& f = m();
    if (r.ah == 0x4f)
        return vbe(r);
    switch (r.ah) {
    case 0x00: {
        // Bit 7 is a request to keep display memory, not part of the number, so 0x83 looks up mode
        // 3.
        const uint8_t mode = r.al & 0x7f;
        auto it = f.bios_modes.find(mode);
        if (it == f.bios_modes.end())
            break;
        f.video_mode = mode;
        f.mode_sets.push_back(mode);
        bda_text_geometry(it->second.cols, it->second.rows, 16);
        // These are the bits that tell graphics from text when the VGA registers are read back
        // through port_read.
        f.attr[0x10] = it->second.graphics ? 1 : 0;
        f.gfx[0x06] = it->second.graphics ? 1 : 0;
        for (uint32_t a = 0xb8000; a < 0xb8000 + 0x8000; a += 2)
            poke(a, "\x20\x07", 2);
        break;
    }
    // Recorded apart from the cursor_* fields that AH = 03h returns, so setting the cursor does
    // not change what a later read reports.
    case 0x02:
        f.set_cursor_col = r.dl;
        f.set_cursor_row = r.dh;
        break;
    case 0x11:
        if (f.adapter && (r.al == 0x12 || r.al == 0x11)) {
            const uint16_t height = r.al == 0x12 ? 8 : 14;
            // Rows follow from scan lines over font height, rounded down: 400 / 8 = 50 and 350 / 8
            // = 43, or 28 and 25 with the 14-line font.
            const uint16_t lines = f.adapter == 2 ? 400 : 350;
            bda_text_geometry(80, static_cast<uint16_t>(lines / height), height);
        }
        break;
    case 0x12:
        // Without an adapter BL stays 0x10, which tells the caller that the call was not answered.
        if (r.bl == 0x10 && f.adapter)
            r.bx = 0x0003;
        break;
    case 0x1a:
        if (r.al == 0 && f.adapter == 2) {
            r.al = 0x1a;
            r.bx = 0x0008;
        }
        break;
    case 0x0e:
        f.screen.push_back(static_cast<char>(r.al));
        break;
    case 0x03:
        r.dl = f.cursor_col;
        r.dh = f.cursor_row;
        r.ch = f.cursor_start;
        r.cl = f.cursor_end;
        break;
    case 0x0f:
        r.al = f.video_mode;
        // Read back from the BIOS data area, so it follows the last bda_text_geometry call.
        r.ah = peek8(0x44a);
        r.bh = f.video_page;
        break;
    }
}

// Each UART takes eight ports, so clearing the low three bits gives its base: 0x3fd becomes 0x3f8.
uint16_t uart_base(uint16_t port) { return static_cast<uint16_t>(port & ~7u); }
bool is_uart(uint16_t port)
{
    const uint16_t b = uart_base(port);
    return b == 0x3f8 || b == 0x2f8 || b == 0x3e8 || b == 0x2e8;
}

uint8_t uart_in(uint16_t port)
{
    machine& f = m();
    const uint16_t b = uart_base(port);
    const bool dlab = f.uart_lcr[b] & 0x80;
    switch (port - b) {
    case 0:
        return dlab ? f.uart_dll[b] : 0;
    case 1:
        return dlab ? f.uart_dlm[b] : 0;
    case 3:
        return f.uart_lcr[b];
    case 5:
        // Both transmitter-empty bits are set and data-ready is clear, so a sender never waits and
        // no input is ever reported.
        return 0x60;
    default:
        return 0;
    }
}

// Bit 7 of the line control register (DLAB) turns ports 0 and 1 into the divisor latch. A byte
// sent while it is set changes the divisor and does not reach f.serial.
void uart_out(uint8_t v, uint16_t port)
{
    machine& f = m();
    const uint16_t b = uart_base(port);
    const bool dlab = f.uart_lcr[b] & 0x80;
    switch (port - b) {
    case 0:
        if (dlab)
            f.uart_dll[b] = v;
        else
            f.serial[b].push_back(static_cast<char>(v));
        break;
    case 1:
        if (dlab)
            f.uart_dlm[b] = v;
        break;
    case 3:
        f.uart_lcr[b] = v;
        break;
    }
}

uint8_t port_read(uint16_t port)
{
    machine& f = m();
    if (is_uart(port))
        return uart_in(port);
    switch (port) {
    case 0x64:
        f.kbc_status_reads++;
        if (!f.kbc_present)
            return 0xff;
        // Bit 0 stays set until enough reads of port 0x60 have drained the pending bytes; bit 1,
        // input buffer full, is never set here.
        return f.kbc_output_bytes ? 0x01 : 0x00;
    case 0x60:
        if (f.kbc_output_bytes)
            f.kbc_output_bytes--;
        return 0;
    case 0x92:
        return f.port92;
    case 0x2f:
        return f.indexed_regs[f.indexed_index];
    case 0x3cc:
        return f.misc_output;
    case 0x3d5:
        return f.crtc[f.vga_index[0x3d4] & 31];
    case 0x3c1:
        return f.attr[f.vga_index[0x3c0] & 31];
    case 0x3cf:
        return f.gfx[f.vga_index[0x3ce] & 15];
    default:
        return 0xff;
    }
}

void port_write(uint8_t v, uint16_t port)
{
    machine& f = m();
    if (is_uart(port))
        return uart_out(v, port);
    switch (port) {
    case 0x64:
        f.kbc_command = v;
        break;
    // Command 0xd1 makes the next byte to port 0x60 the controller's output port, whose bit 1
    // gates A20. The command is cleared afterwards, so each such byte needs its own 0xd1.
    case 0x60:
        if (f.kbc_present && f.kbc_command == 0xd1 && f.kbc_a20_works)
            f.a20 = v & 2;
        f.kbc_command = 0;
        break;
    case 0x92:
        // The value is kept even when fast A20 does not work, so it reads back although f.a20 has
        // not moved.
        f.port92 = v;
        if (f.fast_a20_works)
            f.a20 = v & 2;
        break;
    case 0x2e:
        f.indexed_index = v;
        break;
    case 0x2f:
        f.indexed_regs[f.indexed_index] = v;
        break;
    case 0x3c2:
        f.misc_output = v;
        break;
    case 0x3d4:
    case 0x3c0:
    case 0x3ce:
        f.vga_index[port] = v;
        break;
    case 0x3d5:
        f.crtc[f.vga_index[0x3d4] & 31] = v;
        break;
    }
    // These writes share f.events with the INT 15h AX=2401h entry from rm_bios_call, which lets
    // their relative order be checked.
    if (port == 0x70 || port == 0xf0 || port == 0xf1 || port == 0x21 || port == 0xa1) {
        char text[32];
        std::snprintf(text, sizeof(text), "out %02x %02x", port, v);
        f.events.push_back(text);
    }
}
} // namespace

// The service runs on a copy, so in stays untouched, out may be null, and both may point to the
// same registers. The call is logged with its input values before it is served.
extern "C" void rm_bios_call(uint8_t intno, const rm_bios_regs* in, rm_bios_regs* out)
{
    machine& f = m();
    f.calls.push_back({intno, *in});
    if (intno == 0x15 && in->ax == 0x2401)
        f.events.push_back("int15 2401");
    rm_bios_regs r = *in;
    switch (intno) {
    case 0x10:
        int10(r);
        break;
    case 0x15:
        int15(r);
        break;
    case 0x16:
        int16(r);
        break;
    case 0x1a:
        int1a(r);
        break;
    }
    if (out)
        *out = r;
}

uint8_t rm_port_in8(uint16_t port)
{
    const uint8_t v = port_read(port);
    m().ports.push_back({false, port, v});
    return v;
}

void rm_port_out8(uint8_t value, uint16_t port)
{
    // Delay writes are only counted and stay out of the port log, so their number does not disturb
    // a comparison of it.
    if (port == 0x80) {
        m().io_delays++;
        return;
    }
    m().ports.push_back({true, port, value});
    port_write(value, port);
}

// Logged as one 16-bit write but carried out as two byte writes, low byte first, because index and
// data ports are adjacent: 0x030c to 0x3d4 selects CRTC register 0x0c, then stores 3 in it through
// 0x3d5.
void rm_port_out16(uint16_t value, uint16_t port)
{
    m().ports.push_back({true, port, value});
    port_write(static_cast<uint8_t>(value), port);
    port_write(static_cast<uint8_t>(value >> 8), static_cast<uint16_t>(port + 1));
}
