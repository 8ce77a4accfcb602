// The kernel's own page tables: low memory identity-mapped (the loader's data lies there) and the
// kernel's high virtual address mapped onto its physical placement, both with 2 MiB pages.
#include "testkernel/tk.h"

namespace {
constexpr uint64_t PTE_PRESENT = 0x1, PTE_WRITE = 0x2, PTE_LARGE = 0x80;
constexpr uint64_t PTE_ADDR = 0x000ffffffffff000ull;
constexpr uint64_t SIZE_2M = 0x200000;

// Kept out of the zero-initialised data, as it is used before that is cleared and a later reset
// would hand out live tables again.
__attribute__((section(".data.tk_state"))) uint32_t pool_used = 0;

uint64_t* take_page()
{
    if (pool_used >= TK_POOL_PAGES)
        return nullptr;
    auto* page = reinterpret_cast<uint64_t*>(tk_page_pool + uint64_t(pool_used++) * 4096);
    for (int i = 0; i < 512; i++)
        page[i] = 0;
    return page;
}

// Levels are numbered from the leaf table up: 2 = page directory, 5 = PML5.
[[nodiscard]] bool map_2m(uint64_t* top, uint32_t levels, uint64_t virt, uint64_t phys)
{
    uint64_t* table = top;
    for (uint32_t level = levels; level > 2; level--) {
        uint32_t index = (virt >> (12 + 9 * (level - 1))) & 511;
        if (!(table[index] & PTE_PRESENT)) {
            uint64_t* next = take_page();
            if (!next)
                return false;
            table[index] = reinterpret_cast<uint64_t>(next) | PTE_PRESENT | PTE_WRITE;
        }
        table = reinterpret_cast<uint64_t*>(table[index] & PTE_ADDR);
    }
    table[(virt >> 21) & 511] = phys | PTE_PRESENT | PTE_WRITE | PTE_LARGE;
    return true;
}

[[nodiscard]] bool map_range(uint64_t* top, uint32_t levels, uint64_t virt, uint64_t phys, uint64_t size)
{
    for (uint64_t off = 0; off < size; off += SIZE_2M)
        if (!map_2m(top, levels, virt + off, phys + off))
            return false;
    return true;
}
} // namespace

bool tk_paging_build(const tk_state& st, uint64_t identity_end, uint64_t& top_table)
{
    uint64_t* top = take_page();
    if (!top)
        return false;
    uint64_t size = (uint64_t(_end - _text) + SIZE_2M - 1) & ~(SIZE_2M - 1);
    if (!map_range(top, st.paging_levels, 0, 0, identity_end))
        return false;
    if (st.phys_base + size > identity_end && !map_range(top, st.paging_levels, st.phys_base, st.phys_base, size))
        return false;
    if (!map_range(top, st.paging_levels, st.virt_base, st.phys_base, size))
        return false;
    top_table = reinterpret_cast<uint64_t>(top);
    return true;
}

// The memory clobber makes the compiler finish its table writes before the load.
void tk_paging_load(uint64_t top_table) { asm volatile("mov %0, %%cr3" : : "r"(top_table) : "memory"); }
