// Set-up of the identity map after the move: reuse the 32-bit entry's tables when they are live,
// else start from a fresh top table; map what the decompressor touches, then load it.
#include "coco/sev.h"
#include "decompressor/ident_map.h"
#include "decompressor/paging_levels.h"
#include "decompressor/setup_data_walk.h"
#include "include/boot_params.h"
#include "include/cpu.h"
#include "include/phys.h"
#include "include/x86.h"
#include "lib/cmdline.h"
#include "lib/string.h"

namespace {

constexpr uint64_t CMDLINE_MAP_BYTES = 2048;

uint64_t table_address(uint64_t entry) { return entry & phys_addr_mask & ~(PAGE_SIZE_4K - 1); }

// The table at which the 32-bit entry's tables would begin: the top table itself under 4-level
// paging, the fourth level below entry 0 under 5-level paging.
uint64_t fourth_level_table()
{
    if (!five_level_paging_active)
        return ident_top_table;
    return table_address(phys_ptr<uint64_t>(ident_top_table)[0]);
}

void pool_setup(uint64_t pool_area)
{
    if (fourth_level_table() == pool_area) {
        // The entry tables are live: keep them as the base and build on them.
        pt_pool.base = pool_area + ENTRY_PAGE_TABLES_BYTES;
        pt_pool.size = PT_POOL_AREA_SIZE - ENTRY_PAGE_TABLES_BYTES;
        memset(phys_to_virt(pt_pool.base), 0, pt_pool.size);
        return;
    }
    pt_pool.base = pool_area;
    pt_pool.size = PT_POOL_AREA_SIZE;
    memset(phys_to_virt(pt_pool.base), 0, pt_pool.size);
    ident_top_table = pt_pool_take_page(&pt_pool);
}

// The nodes are read through the tables loaded now (the loader's, when the map starts from a fresh
// top table, whose faults the handler would add to a table not yet loaded): a node they do not map
// ends this walk in silence; the extraction driver's walks reach it through the finished map.
void map_setup_data_chain(const boot_params& page)
{
    setup_data_walk walk;
    setup_data_walk_begin(walk, page.hdr.setup_data, false, nullptr, setup_data_reach::mapped_now);
    setup_data_view node;
    while (setup_data_walk_next(walk, node))
        ident_map_range(node.addr, node.data + node.len);
}

} // namespace

void ident_maps_build(boot_params* page, const ident_image_layout& image)
{
    ident_map_info = {};
    ident_map_info.alloc_pgt_page = pt_pool_take_page;
    ident_map_info.context = &pt_pool;
    ident_map_info.kernpg_flag = enc_bit_mask | _KERNPG_TABLE;
    ident_map_info.page_flag = enc_bit_mask | _PAGE_LARGE_EXEC;
    pt_pool.used = 0;

    phys_addr_mask &= ~enc_bit_mask;
    ident_top_table = read_cr3() & phys_addr_mask & ~(PAGE_SIZE_4K - 1);
    pool_setup(image.pool_area);

    ident_map_range(image.image_start, image.image_end);

    active_boot_params = page;
    uint64_t page_address = virt_to_phys(page);
    ident_map_range(page_address, page_address + BOOT_PARAMS_SIZE);

    uint64_t cmdline = cmdline_address();
    ident_map_range(cmdline, cmdline + CMDLINE_MAP_BYTES);

    map_setup_data_chain(*page);

    ident_top_table = snp_map_cc_blob(ident_top_table);
    write_cr3(ident_top_table);
    snp_enforce_supported_features();
}
