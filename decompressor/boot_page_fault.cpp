// The boot page-fault handler: a fault on a missing page maps its 2 MiB region; anything else stops.
#include "coco/sev.h"
#include "decompressor/boot_idt.h"
#include "decompressor/console.h"
#include "decompressor/fatal.h"
#include "decompressor/ident_map.h"
#include "image/symbols.h"
#include "include/cpu.h"
#include "include/x86.h"

namespace {
constexpr uint64_t PF_NOT_PLAIN_MISSING = X86_PF_PROT | X86_PF_USER | X86_PF_RSVD;
} // namespace

void boot_fault_stop(const char* message, uint64_t error_code, uint64_t address, uint64_t ip)
{
    console_put_string(message);
    console_put_string("\nError Code: ");
    console_put_hex(error_code);
    console_put_string("\nCR2: 0x");
    console_put_hex(address);
    console_put_string("\nRIP relative to _head: 0x");
    console_put_hex(ip - reinterpret_cast<uintptr_t>(_head));
    console_put_string("\n");
    boot_fatal("Stopping.\n");
}

void boot_pf_handler(pt_regs* regs, uint64_t error_code)
{
    uint64_t address = read_cr2();
    bool in_ghcb = addr_in_boot_ghcb_page(address);
    uint64_t start = address & ~(PAGE_SIZE_2M - 1);
    uint64_t end = start + PAGE_SIZE_2M;

    if (error_code & PF_NOT_PLAIN_MISSING)
        boot_fault_stop("Unexpected page-fault:", error_code, start, regs->ip);
    if (in_ghcb)
        boot_fault_stop("Page-fault on GHCB page:", error_code, start, regs->ip);
    // Entries added below a table the processor does not walk would never end the fault: before the
    // identity map is loaded the loader's tables are live, and they must map what we touch.
    if ((read_cr3() & phys_addr_mask & ~(PAGE_SIZE_4K - 1)) != ident_top_table)
        boot_fault_stop("Page-fault before the identity map is loaded:", error_code, start, regs->ip);
    // The last 2 MiB of the address space: the region end wraps and nothing could be mapped.
    if (end == 0)
        boot_fault_stop("Page-fault at the top of the address space:", error_code, start, regs->ip);
    if (kernel_ident_mapping_init(ident_map_info, ident_top_table, start, end))
        boot_fatal("Error: kernel_ident_mapping_init() failed\n");
}
