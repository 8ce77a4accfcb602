// What only the BIOS can tell: the memory map (E820h, E801h, 88h), the keyboard state and the
// SpeedStep interface; and the notice that the system will run in long mode.
#include "image/setup/rm_setup.h"

namespace {
constexpr uint32_t SMAP = 0x534d4150; // "SMAP"
boot_e820_entry rm_e820_buffer;       // the BIOS writes each entry here, through ES:DI

void rm_detect_e820()
{
    rm_bios_regs in, out;
    rm_init_regs(&in);
    in.ax = 0xe820;
    in.ecx = sizeof(boot_e820_entry);
    in.edx = SMAP;
    in.di = rm_near_offset(&rm_e820_buffer);
    int count = 0;
    do {
        rm_bios_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & X86_EFLAGS_CF)
            break;
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        rm_memcpy(&rm_boot_params.e820_table[count], &rm_e820_buffer, sizeof(boot_e820_entry));
        count++;
    } while (out.ebx && count < static_cast<int>(E820_MAX_ENTRIES_ZEROPAGE));
    rm_boot_params.e820_entries = static_cast<uint8_t>(count);
}

// Both return the KiB from 16 MiB on, or ~0 when the answer tells nothing. E801h counts its blocks
// above 16 MiB whatever lies below; an answer of all zeros (no memory above 1 MiB at all, though the
// loader put the image there) tells nothing.
uint32_t rm_detect_e801()
{
    rm_bios_regs out;
    rm_bios_ax(0x15, 0xe801, 0, &out);
    if (out.eflags & X86_EFLAGS_CF)
        return ~0u;
    if (out.cx || out.dx) {
        out.ax = out.cx;
        out.bx = out.dx;
    }
    const uint16_t below16 = out.ax;
    const uint32_t above16_k = static_cast<uint32_t>(out.bx) * 64;
    if (below16 < 0x3c00)
        rm_boot_params.alt_mem_k = below16;
    else if (below16 == 0x3c00)
        rm_boot_params.alt_mem_k = above16_k + 0x3c00;
    else
        return ~0u;
    return below16 | above16_k ? above16_k : ~0u;
}

uint32_t rm_detect_88()
{
    rm_bios_regs out;
    rm_bios_ax(0x15, 0x8800, 0, &out);
    rm_boot_params.screen_info.ext_mem_k = out.ax;
    if (out.eflags & X86_EFLAGS_CF)
        return ~0u;
    return out.ax > 0x3c00 ? out.ax - 0x3c00u : 0;
}
} // namespace

uint32_t rm_probe_memory_map()
{
    rm_detect_e820();
    const uint32_t e801 = rm_detect_e801();
    const uint32_t ext88 = rm_detect_88();
    return e801 != ~0u ? e801 : ext88;
}

void rm_tell_bios_long_mode() { rm_bios_ax(0x15, 0xec00, 2, nullptr); }

void rm_keyboard_setup()
{
    rm_bios_regs out;
    rm_bios_ax(0x16, 0x0200, 0, &out);
    rm_boot_params.kbd_status = out.al;
    rm_bios_ax(0x16, 0x0305, 0, nullptr);
}

void rm_query_ist()
{
    rm_bios_regs in, out;
    rm_init_regs(&in);
    in.ax = 0xe980;
    in.edx = 0x47534943;
    rm_bios_call(0x15, &in, &out);
    // signature, command, event, perf_level
    uint8_t* ist = rm_boot_params.ist_info;
    __builtin_memcpy(ist, &out.eax, 4);
    __builtin_memcpy(ist + 4, &out.ebx, 4);
    __builtin_memcpy(ist + 8, &out.ecx, 4);
    __builtin_memcpy(ist + 12, &out.edx, 4);
}
