// The fake PC's BIOS services and I/O ports.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fakes/bios/fake_bios.h"

using namespace fake_bios;

namespace {
void set_carry(rm_bios_regs& r, bool on) {
  if (on)
    r.eflags |= X86_EFLAGS_CF;
  else
    r.eflags &= ~X86_EFLAGS_CF;
}

void int15_e820(rm_bios_regs& r) {
  machine& f = m();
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
  set_carry(r, reply.carry);
}

void int15(rm_bios_regs& r) {
  machine& f = m();
  if (r.ax == 0xe820) return int15_e820(r);
  if (r.ax == 0xe801) {
    if (!f.e801_supported) return set_carry(r, true);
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
  if (r.ax == 0xec00) return set_carry(r, false);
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
    r.ah = 0x86;
    return set_carry(r, true);
  }
}

void int16(rm_bios_regs& r) {
  if (r.ah == 0x02) r.al = m().shift_flags;
}

void int10(rm_bios_regs& r) {
  machine& f = m();
  switch (r.ah) {
    case 0x0e: f.screen.push_back(static_cast<char>(r.al)); break;
    case 0x03:
      r.dl = f.cursor_col;
      r.dh = f.cursor_row;
      r.ch = f.cursor_start;
      r.cl = f.cursor_end;
      break;
    case 0x0f:
      r.al = f.video_mode;
      r.bh = f.video_page;
      break;
  }
}

uint16_t uart_base(uint16_t port) { return static_cast<uint16_t>(port & ~7u); }
bool is_uart(uint16_t port) {
  const uint16_t b = uart_base(port);
  return b == 0x3f8 || b == 0x2f8 || b == 0x3e8 || b == 0x2e8;
}

uint8_t uart_in(uint16_t port) {
  machine& f = m();
  const uint16_t b = uart_base(port);
  const bool dlab = f.uart_lcr[b] & 0x80;
  switch (port - b) {
    case 0: return dlab ? f.uart_dll[b] : 0;
    case 1: return dlab ? f.uart_dlm[b] : 0;
    case 3: return f.uart_lcr[b];
    case 5: return 0x60;
    default: return 0;
  }
}

void uart_out(uint8_t v, uint16_t port) {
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
      if (dlab) f.uart_dlm[b] = v;
      break;
    case 3: f.uart_lcr[b] = v; break;
  }
}

uint8_t port_read(uint16_t port) {
  machine& f = m();
  if (is_uart(port)) return uart_in(port);
  switch (port) {
    case 0x64:
      f.kbc_status_reads++;
      if (!f.kbc_present) return 0xff;
      return f.kbc_output_bytes ? 0x01 : 0x00;
    case 0x60:
      if (f.kbc_output_bytes) f.kbc_output_bytes--;
      return 0;
    case 0x92: return f.port92;
    case 0x2f: return f.indexed_regs[f.indexed_index];
    default: return 0xff;
  }
}

void port_write(uint8_t v, uint16_t port) {
  machine& f = m();
  if (is_uart(port)) return uart_out(v, port);
  switch (port) {
    case 0x64: f.kbc_command = v; break;
    case 0x60:
      if (f.kbc_present && f.kbc_command == 0xd1 && f.kbc_a20_works) f.a20 = v & 2;
      f.kbc_command = 0;
      break;
    case 0x92:
      f.port92 = v;
      if (f.fast_a20_works) f.a20 = v & 2;
      break;
    case 0x2e: f.indexed_index = v; break;
    case 0x2f: f.indexed_regs[f.indexed_index] = v; break;
  }
  if (port == 0x70 || port == 0xf0 || port == 0xf1 || port == 0x21 || port == 0xa1) {
    char text[32];
    std::snprintf(text, sizeof(text), "out %02x %02x", port, v);
    f.events.push_back(text);
  }
}
}  // namespace

extern "C" void rm_bios_call(uint8_t intno, const rm_bios_regs* in, rm_bios_regs* out) {
  machine& f = m();
  f.calls.push_back({intno, *in});
  if (intno == 0x15 && in->ax == 0x2401) f.events.push_back("int15 2401");
  rm_bios_regs r = *in;
  switch (intno) {
    case 0x10: int10(r); break;
    case 0x15: int15(r); break;
    case 0x16: int16(r); break;
  }
  if (out) *out = r;
}

uint8_t rm_port_in8(uint16_t port) {
  const uint8_t v = port_read(port);
  m().ports.push_back({false, port, v});
  return v;
}

void rm_port_out8(uint8_t value, uint16_t port) {
  if (port == 0x80) {
    m().io_delays++;
    return;
  }
  m().ports.push_back({true, port, value});
  port_write(value, port);
}

void rm_port_out16(uint16_t value, uint16_t port) {
  m().ports.push_back({true, port, value});
  port_write(static_cast<uint8_t>(value), port);
  port_write(static_cast<uint8_t>(value >> 8), static_cast<uint16_t>(port + 1));
}
