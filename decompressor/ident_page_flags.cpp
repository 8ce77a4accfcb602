// Flag changes of single 4 KiB pages of the identity map (the GHCB page under SEV-ES).
#include "coco/sev.h"
#include "decompressor/ident_map.h"
#include "decompressor/paging_levels.h"
#include "include/cpu.h"
#include "include/phys.h"
#include "include/x86.h"

namespace {

constexpr uint64_t CACHE_LINE = 64;

uint64_t& entry_in(uint64_t table, uint64_t address, unsigned shift)
{
    uint64_t table_address = table & phys_addr_mask & ~(PAGE_SIZE_4K - 1);
    return phys_ptr<uint64_t>(table_address)[(address >> shift) & (PTRS_PER_TABLE - 1)];
}

// Replaces a 2 MiB leaf by a page table of 512 4 KiB entries; the leaf's own flags are dropped.
int split_large_page(uint64_t& pde)
{
    uint64_t page = ident_map_info.alloc_pgt_page(ident_map_info.context);
    if (!page)
        return IDENT_MAP_ENOMEM;
    uint64_t base = pde & phys_addr_mask & ~(PAGE_SIZE_2M - 1);
    uint64_t* ptes = phys_ptr<uint64_t>(page);
    for (unsigned i = 0; i < PTRS_PER_TABLE; i++)
        ptes[i] = (base + i * PAGE_SIZE_4K) | (ident_map_info.page_flag & ~_PAGE_PSE);
    pde = page | ident_map_info.kernpg_flag;
    write_cr3(ident_top_table);
    return 0;
}

void flush_page(uint64_t page)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (uint64_t line = 0; line < PAGE_SIZE_4K; line += CACHE_LINE)
        clflush(phys_ptr<uint8_t>(page + line));
}

} // namespace

int ident_modify_page_flags(uint64_t address, uint64_t set, uint64_t clear)
{
    // Touch the page first: a missing mapping is made by the page-fault handler before the walk.
    (void)*static_cast<volatile uint64_t*>(phys_to_virt(address & ~7ull));

    uint64_t pml4e_table = ident_top_table;
    if (five_level_paging_active)
        pml4e_table = entry_in(ident_top_table, address, 48);
    uint64_t pml4e = entry_in(pml4e_table, address, 39);
    uint64_t pdpte = entry_in(pml4e, address, 30);
    uint64_t& pde = entry_in(pdpte, address, 21);
    if (pde & _PAGE_PSE) {
        int result = split_large_page(pde);
        if (result)
            return result;
    }
    uint64_t& pte = entry_in(pde, address, 12);
    uint64_t page = address & ~(PAGE_SIZE_4K - 1);

    if ((set | clear) & enc_bit_mask) {
        flush_page(page);
        if (clear)
            snp_page_make_shared(page);
    }
    pte = (pte | set) & ~clear;
    if (set & enc_bit_mask)
        snp_page_make_private(page);

    write_cr3(ident_top_table);
    return 0;
}

int ident_page_clear_enc(uint64_t address) { return ident_modify_page_flags(address, 0, enc_bit_mask); }
int ident_page_set_enc(uint64_t address) { return ident_modify_page_flags(address, enc_bit_mask, 0); }
int ident_page_clear_present(uint64_t address) { return ident_modify_page_flags(address, 0, _PAGE_PRESENT); }
