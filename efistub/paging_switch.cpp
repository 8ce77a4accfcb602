// The paging depth the kernel is entered with: a copy of the level-switch trampoline below 4 GiB is
// prepared while boot services allocate memory, and run after they have ended.
#include "efistub/stub.h"
#include "efistub/stub_extern.h"
#include "include/cpu.h"
#include "lib/string.h"

uint64_t paging_trampoline_page;

namespace {

constexpr uint32_t TRAMPOLINE_CODE_SIZE = 0x66;
constexpr uint32_t CPUID_LEAF7_ECX_LA57 = 1u << 16;
constexpr uint64_t CR4_LA57_BIT = 1ull << 12;
constexpr uint64_t TOP_TABLE_ENTRY_FLAGS = 0x67; // present, writable, user, accessed, dirty
constexpr uint64_t PAGE_FRAME = ~0xfffull;

alignas(8) constexpr uint64_t trampoline_gdt[3] = {
    0x0000000000000000ull,
    0x00cf9b000000ffffull, // flat 32-bit code
    0x00af9b000000ffffull, // 64-bit code
};

[[nodiscard]] uint64_t table_address(uint64_t entry) { return entry & phys_addr_mask & ~enc_bit_mask & PAGE_FRAME; }

} // namespace

EFI_STATUS efi_setup_5level_paging()
{
    if (cpuid(0, 0).eax <= 6)
        return EFI_SUCCESS;
    if (!(cpuid(7, 0).ecx & CPUID_LEAF7_ECX_LA57))
        return EFI_SUCCESS;
    uint64_t address = 0;
    EFI_STATUS status = efi_alloc_pages_below(2 * EFI_PAGE_SIZE, &address, 0xffffffffull);
    if (status != EFI_SUCCESS)
        return status;
    uint8_t* page = efi_ptr<uint8_t>(address);
    memcpy(page, level_switch_trampoline, TRAMPOLINE_CODE_SIZE);
    paging_trampoline_page = address;
    memset(page + TRAMPOLINE_CODE_SIZE, 0x90, EFI_PAGE_SIZE - TRAMPOLINE_CODE_SIZE);
    uint32_t target;
    memcpy(&target, page + trampoline_fixup_offset, sizeof target);
    target += static_cast<uint32_t>(address);
    memcpy(page + trampoline_fixup_offset, &target, sizeof target);
    (void)efi_grant_exec_range(address, EFI_PAGE_SIZE);
    return EFI_SUCCESS;
}

void efi_switch_paging_depth()
{
    bool want_five = !opt_no5lvl;
    bool five_now = read_cr4() & CR4_LA57_BIT;
    if (want_five == five_now || paging_trampoline_page == 0)
        return;
    uint64_t top = table_address(read_cr3());
    uint64_t spare = paging_trampoline_page + EFI_PAGE_SIZE;
    uint64_t* spare_table = efi_ptr<uint64_t>(spare);
    uint64_t new_table = spare;
    if (want_five) {
        memset(spare_table, 0, EFI_PAGE_SIZE);
        spare_table[0] = top | TOP_TABLE_ENTRY_FLAGS;
    } else {
        uint64_t fourth = table_address(efi_ptr<uint64_t>(top)[0]);
        // The trampoline loads CR3 from 32 bits: a table above 4 GiB is copied below.
        if (fourth <= 0xffffffffull)
            new_table = fourth;
        else
            memcpy(spare_table, efi_ptr<void>(fourth), EFI_PAGE_SIZE);
    }
    descriptor_table_ptr gdt = {sizeof trampoline_gdt - 1, efi_addr(trampoline_gdt)};
    load_gdt(gdt);
    efi_run_level_switch(paging_trampoline_page, new_table);
}
