/*
 * Builds identity-map page tables on demand and can release them again. kernel_ident_mapping_init
 * cuts a range at top-level boundaries, and each filler cuts its piece at the next level's
 * boundaries until 1 GiB or 2 MiB leaves are written. Existing mappings are kept, so ranges may
 * overlap or be requested twice. The paging-level variables must match the paging mode in force,
 * and the top table and allocator must be in place before the first call.
 */
#include "decompressor/ident_map.h"

#include "coco/sev.h"
#include "decompressor/fatal.h"
#include "decompressor/paging_levels.h"
#include "include/cpu.h"
#include "include/phys.h"
#include "include/x86.h"

x86_mapping_info ident_map_info;
pt_pool_state pt_pool;
uint64_t ident_top_table;
[[gnu::section(".data")]] uint64_t phys_addr_mask = 0x000fffffffffffffull;
[[gnu::section(".data")]] uint64_t pte_allowed_mask = ~0ull;

namespace {

constexpr uint64_t SIZE_512G = 1ull << 39;
constexpr unsigned PD_SHIFT = 21;
constexpr unsigned PDPT_SHIFT = 30;
constexpr unsigned PML4_SHIFT = 39;
constexpr unsigned PML5_SHIFT = 48;
// An entry with any of these bits set counts as occupied and is left as it is.
constexpr uint64_t PD_SKIP_BITS = _PAGE_PRESENT | _PAGE_PSE | _PAGE_GLOBAL;

uint64_t* table_at(uint64_t table) { return phys_ptr<uint64_t>(table); }

// Drops the flags in the low 12 bits and whatever lies above the physical address, such as the
// ignored bit 58 set on upper links.
uint64_t entry_table(uint64_t entry) { return entry & phys_addr_mask & ~(PAGE_SIZE_4K - 1); }

unsigned index_of(uint64_t address, unsigned shift) { return (address >> shift) & (PTRS_PER_TABLE - 1); }

// End of the piece that starts at address: the next boundary of size, or end when that comes first
// (or the boundary wraps past the top of the address space).
uint64_t piece_end(uint64_t address, uint64_t size, uint64_t end)
{
    // For address 0x3fe00000, size 1 GiB and end 0x80200000 the boundary is 0x40000000, and the
    // next call starting there returns 0x80000000.
    uint64_t boundary = (address & ~(size - 1)) + size;
    return (boundary == 0 || boundary > end) ? end : boundary;
}

int ident_fill_pd(x86_mapping_info& info, uint64_t pd, uint64_t address, uint64_t end)
{
    uint64_t* table = table_at(pd);
    // Only the start is rounded down; a partly covered last page is still mapped whole because its
    // first byte lies below end.
    for (address &= ~(PAGE_SIZE_2M - 1); address < end; address += PAGE_SIZE_2M) {
        uint64_t& entry = table[index_of(address, PD_SHIFT)];
        if (!(entry & PD_SKIP_BITS))
            entry = (address - info.offset) | info.page_flag;
        // After the last page of the address space the next address would wrap to 0 and the loop
        // would start over from the bottom.
        if (address + PAGE_SIZE_2M == 0)
            break;
    }
    return 0;
}

using level_filler = int (*)(x86_mapping_info& info, uint64_t table, uint64_t start, uint64_t end);

// Fills the next level below entry for [start, end), first giving a missing entry a new table
// (filled before the entry links it, so the processor never sees a half-built table).
int descend_or_create(x86_mapping_info& info, uint64_t& entry, level_filler fill, uint64_t start, uint64_t end,
                      uint64_t link_bits)
{
    if (entry & _PAGE_PRESENT)
        return fill(info, entry_table(entry), start, end);
    // The page is not cleared here, so the allocator has to supply zeroed pages; stale contents
    // would pass for existing entries.
    uint64_t page = info.alloc_pgt_page(info.context);
    if (!page)
        return IDENT_MAP_ENOMEM;
    int result = fill(info, page, start, end);
    if (result)
        return result;
    entry = page | info.kernpg_flag | link_bits;
    return 0;
}

int ident_fill_pdpt(x86_mapping_info& info, uint64_t pdpt, uint64_t address, uint64_t end)
{
    uint64_t* table = table_at(pdpt);
    for (uint64_t next; address < end; address = next) {
        next = piece_end(address, PAGE_SIZE_1G, end);
        uint64_t& entry = table[index_of(address, PDPT_SHIFT)];
        // A 1 GiB leaf already covers this piece, and following it as a table would overwrite
        // mapped memory.
        if (entry & _PAGE_PSE)
            continue;
        // A 1 GiB leaf is used only for a whole, aligned piece, so it never maps more than was
        // asked for. [0x40000000, 0x80200000) becomes one such leaf and one 2 MiB page below a new
        // table.
        if (!(entry & _PAGE_PRESENT) && info.direct_gbpages && !(address & (PAGE_SIZE_1G - 1)) &&
            next - address == PAGE_SIZE_1G) {
            entry = (address - info.offset) | info.page_flag;
            continue;
        }
        int result = descend_or_create(info, entry, ident_fill_pd, address, next, 0);
        if (result)
            return result;
    }
    return 0;
}

// table: the fourth-level entries; under 4-level paging the one top-table entry itself.
int ident_fill_pml4(x86_mapping_info& info, uint64_t table, uint64_t address, uint64_t end)
{
    uint64_t* entries = table_at(table);
    for (uint64_t next; address < end; address = next) {
        next = piece_end(address, SIZE_512G, end);
        // Under 4-level paging table already points at the chosen entry, so pml4_entries_per_table
        // must be 1 there to make this index 0.
        uint64_t& entry = entries[(address >> PML4_SHIFT) & (pml4_entries_per_table - 1)];
        int result = descend_or_create(info, entry, ident_fill_pdpt, address, next, PT_ENTRY_IGNORED_BIT58);
        if (result)
            return result;
    }
    return 0;
}

void release_level(x86_mapping_info& info, uint64_t table, unsigned levels_below)
{
    uint64_t* entries = table_at(table);
    for (unsigned i = 0; i < PTRS_PER_TABLE; i++) {
        uint64_t entry = entries[i];
        // Bit 7 marks a leaf only in PDPT and PD entries (levels_below 2 and 1). A leaf points to
        // mapped memory, which must not be freed as a table.
        if (!(entry & _PAGE_PRESENT) || (levels_below < 3 && (entry & _PAGE_PSE)))
            continue;
        uint64_t below = entry_table(entry);
        // Lower tables go first, since their addresses can be read only while this one is intact.
        // Page tables are freed without being searched, as their entries map plain pages.
        if (levels_below > 1)
            release_level(info, below, levels_below - 1);
        info.free_pgt_page(below, info.context);
    }
}

} // namespace

// Hands out 4 KiB pages in sequence and returns 0 once the pool is used up. Nothing is cleared, so
// the pool itself must start out zeroed.
uint64_t pt_pool_take_page(void* context)
{
    pt_pool_state& pool = *static_cast<pt_pool_state*>(context);
    if (pool.used >= pool.size)
        return 0;
    uint64_t page = pool.base + pool.used;
    pool.used += PAGE_SIZE_4K;
    return page;
}

int kernel_ident_mapping_init(x86_mapping_info& info, uint64_t top, uint64_t start, uint64_t end)
{
    // A caller may leave the flags zero to get the default, which includes the encryption bit. The
    // result is stored in info, so later calls reuse it.
    if (!info.kernpg_flag)
        info.kernpg_flag = enc_bit_mask | _KERNPG_TABLE;
    info.kernpg_flag &= pte_allowed_mask;

    uint64_t* entries = table_at(top);
    uint64_t top_size = 1ull << top_level_shift;
    for (uint64_t next; start < end; start = next) {
        next = piece_end(start, top_size, end);
        unsigned index = index_of(start, top_level_shift);
        // Under 4-level paging the fourth level is the top table itself, one entry at a time.
        int result = five_level_paging_active
                         ? descend_or_create(info, entries[index], ident_fill_pml4, start, next, PT_ENTRY_IGNORED_BIT58)
                         : ident_fill_pml4(info, top + index * sizeof(uint64_t), start, next);
        if (result)
            return result;
    }
    return 0;
}

void ident_release_tables(x86_mapping_info& info, uint64_t top)
{
    // Levels below the top table: PML4 (under 5-level), PDPT, PD, page tables.
    release_level(info, top, five_level_paging_active ? 4 : 3);
    info.free_pgt_page(top, info.context);
}

void ident_map_range(uint64_t start, uint64_t end)
{
    // Rounds outwards to whole 2 MiB pages: [0x1ff000, 0x200001) becomes [0, 0x400000).
    start &= ~(PAGE_SIZE_2M - 1);
    end = (end + PAGE_SIZE_2M - 1) & ~(PAGE_SIZE_2M - 1);
    // An end in the last 2 MiB of the address space rounds up to 0 and also returns here, with
    // nothing mapped.
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(ident_map_info, ident_top_table, start, end))
        boot_fatal("Error: kernel_ident_mapping_init() failed\n");
}
