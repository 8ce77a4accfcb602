// The 64-bit boot IDT: gates for #PF, NMI and (under SEV-ES) #VC, the frame the entry stubs build,
// and the set-up and teardown routines.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Frame a stub builds on the interrupted stack; a handler may rewrite any field.
struct pt_regs {
    uint64_t r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
    uint64_t orig_ax; // error code (0 for the NMI)
    uint64_t ip, cs, flags, sp, ss;
};
static_assert(sizeof(pt_regs) == 21 * 8);
static_assert(offsetof(pt_regs, orig_ax) == 120);
static_assert(offsetof(pt_regs, ip) == 128);

struct [[gnu::packed]] gate_struct {
    uint16_t offset_low;
    uint16_t segment;
    uint16_t bits; // ist 0-2, zero 3-7, type 8-11, dpl 13-14, p 15
    uint16_t offset_middle;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(gate_struct) == 16);
static_assert(offsetof(gate_struct, offset_high) == 8);

struct [[gnu::packed]] desc_ptr {
    uint16_t size;
    uint64_t address;
};
static_assert(sizeof(desc_ptr) == 10);

constexpr unsigned BOOT_IDT_ENTRIES = 32;
constexpr uint16_t BOOT_CODE_SELECTOR = 0x10;
constexpr uint16_t GATE_TRAP64_PRESENT = 0x8f00; // type 15, dpl 0, present

extern gate_struct decomp_idt[BOOT_IDT_ENTRIES];
extern desc_ptr decomp_idt_desc;
extern uint32_t spurious_nmi_count;

// Zeroes a record, fills it as a present 64-bit trap gate for handler and copies it into the slot.
void idt_write_gate(gate_struct* table, unsigned vector, uint64_t handler);

extern "C" {
void boot_idt_setup_early();
void boot_idt_setup();
void boot_idt_teardown();
void boot_nmi_handler(pt_regs* regs, uint64_t error_code);

// Entry stubs (image/boot_idt_stubs.S).
void boot_pf_stub();
void boot_nmi_stub();
void boot_vc_stub_early();
void boot_vc_stub();
}
