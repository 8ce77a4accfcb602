/*
 * Builds and loads the boot IDT in two stages, then takes it down. The early set-up installs only
 * the #VC gate; the later one writes all three gates again with the addresses valid after the
 * image has moved. Both refresh the descriptor's address before loading it, because the table
 * moves with the image.
 */
#include "decompressor/boot_idt.h"

#include "coco/sev.h"
#include "include/cpu.h"
#include "include/x86.h"
#include "lib/string.h"

// Initialised data: the table travels with the image when it moves.
[[gnu::section(".data")]] gate_struct decomp_idt[BOOT_IDT_ENTRIES] = {};
// The limit is the offset of the last valid byte, 32 * 16 - 1 = 511. The address is known only at
// run time, so set-up fills it in.
[[gnu::section(".data")]] desc_ptr decomp_idt_desc = {sizeof(decomp_idt) - 1, 0};
uint32_t spurious_nmi_count;

namespace {

constexpr uint64_t SEV_STATUS_ES = 1u << 1;

uint64_t handler_address(void (*stub)()) { return reinterpret_cast<uintptr_t>(stub); }

void load_boot_idt()
{
    descriptor_table_ptr idt{decomp_idt_desc.size, decomp_idt_desc.address};
    load_idt(idt);
}

} // namespace

void idt_write_gate(gate_struct* table, unsigned vector, uint64_t handler)
{
    gate_struct gate;
    memset(&gate, 0, sizeof(gate));
    // The handler address is split over three fields: 0x123456789a gives low 0x789a, middle 0x3456
    // and high 0x12.
    gate.offset_low = uint16_t(handler);
    gate.segment = BOOT_CODE_SELECTOR;
    gate.bits = GATE_TRAP64_PRESENT;
    gate.offset_middle = uint16_t(handler >> 16);
    gate.offset_high = uint32_t(handler >> 32);
    memcpy(&table[vector], &gate, sizeof(gate));
}

void boot_idt_setup_early()
{
    decomp_idt_desc.address = reinterpret_cast<uintptr_t>(decomp_idt);
    idt_write_gate(decomp_idt, X86_TRAP_VC, handler_address(boot_vc_stub_early));
    load_boot_idt();
}

void boot_idt_setup()
{
    decomp_idt_desc.address = reinterpret_cast<uintptr_t>(decomp_idt);
    idt_write_gate(decomp_idt, X86_TRAP_PF, handler_address(boot_pf_stub));
    idt_write_gate(decomp_idt, X86_TRAP_NMI, handler_address(boot_nmi_stub));
    // The early #VC gate came along with the move and points into the old place: replace it.
    uint64_t vc = (sev_status_copy & SEV_STATUS_ES) ? handler_address(boot_vc_stub) : 0;
    idt_write_gate(decomp_idt, X86_TRAP_VC, vc);
    load_boot_idt();
}

void boot_idt_teardown()
{
    boot_ghcb_release();
    // With an empty table no exception can be delivered any more, so nothing after this may fault.
    decomp_idt_desc.size = 0;
    decomp_idt_desc.address = 0;
    load_boot_idt();
}

void boot_nmi_handler(pt_regs*, uint64_t) { spurious_nmi_count++; }
