// Leaving real mode: interrupts and NMIs off (or the loader's hook), A20, coprocessor reset,
// interrupt controllers masked, an empty IDT and the program's own GDT, then the jump.
#include "image/setup/rm_setup.h"

namespace {
struct [[gnu::packed]] rm_pseudo_descriptor {
    uint16_t limit;
    uint32_t base;
};

// null, unused, 4 GiB code (0x10), 4 GiB data (0x18), the TSS the task register needs (0x20)
alignas(8) constexpr uint64_t rm_gdt[5] = {
    0, 0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull, 0x0000890010000067ull,
};
const rm_pseudo_descriptor rm_null_idt = {0, 0};
rm_pseudo_descriptor rm_gdt_pointer;

void rm_mask_interrupts()
{
    const setup_header& hdr = rm_boot_params.hdr;
    if (hdr.realmode_swtch) {
        rm_far_call(hdr.realmode_swtch);
        return;
    }
    rm_cli();
    rm_outb(0x80, 0x70); // NMI off
    rm_io_delay();
}
} // namespace

void rm_enter_pm()
{
    rm_mask_interrupts();
    if (rm_a20_enable()) {
        rm_puts("A20 gate not responding, unable to boot...\n");
        rm_halt();
    }
    rm_outb(0, 0xf0); // coprocessor reset
    rm_io_delay();
    rm_outb(0, 0xf1);
    rm_io_delay();
    rm_outb(0xff, 0xa1); // second controller: all masked
    rm_io_delay();
    rm_outb(0xfb, 0x21); // first controller: all masked but the cascade
    rm_io_delay();
    rm_lidt(&rm_null_idt);
    const uint32_t base = static_cast<uint32_t>(rm_get_ds()) << 4;
    rm_gdt_pointer.limit = sizeof(rm_gdt) - 1;
    rm_gdt_pointer.base = base + rm_near_offset(rm_gdt);
    rm_lgdt(&rm_gdt_pointer);
    rm_pm_jump(rm_boot_params.hdr.code32_start, base + rm_near_offset(&rm_boot_params));
}
