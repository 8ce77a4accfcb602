// The decompressor's identity map: 2 MiB pages from a fixed pool, built at set-up and extended by the
// page-fault handler; 4 KiB pages only where one page's flags change (the GHCB page).
#pragma once

#include <stdint.h>

struct boot_params;
struct pt_regs;

struct x86_mapping_info {
    uint64_t (*alloc_pgt_page)(void* context); // a zeroed page, 0 when none is left
    void (*free_pgt_page)(uint64_t page, void* context);
    void* context;
    uint64_t page_flag;   // leaf entries
    uint64_t offset;      // virtual = physical + offset
    bool direct_gbpages;  // allow 1 GiB leaves
    uint64_t kernpg_flag; // entries pointing at a table
};

struct pt_pool_state {
    uint64_t base;
    uint64_t size;
    uint64_t used;
};

constexpr uint64_t PT_POOL_AREA_SIZE = 0x20000;
constexpr uint64_t ENTRY_PAGE_TABLES_BYTES = 6 * 0x1000;
constexpr uint64_t PT_ENTRY_IGNORED_BIT58 = 1ull << 58;
constexpr int IDENT_MAP_ENOMEM = -12;

extern x86_mapping_info ident_map_info;
extern pt_pool_state pt_pool;
extern uint64_t ident_top_table;
extern uint64_t phys_addr_mask;
extern uint64_t pte_allowed_mask;

[[nodiscard]] uint64_t pt_pool_take_page(void* pool);
// Maps [start + offset, end + offset) to [start, end) in 2 MiB leaves below top; 0 or -12.
[[nodiscard]] int kernel_ident_mapping_init(x86_mapping_info& info, uint64_t top, uint64_t start, uint64_t end);
// Hands every table page below top (top last) to free_pgt_page.
void ident_release_tables(x86_mapping_info& info, uint64_t top);

// Rounds out to 2 MiB and maps into the identity map; stops the boot when the pool is empty.
void ident_map_range(uint64_t start, uint64_t end);

[[nodiscard]] int ident_modify_page_flags(uint64_t address, uint64_t set, uint64_t clear);
[[nodiscard]] int ident_page_clear_enc(uint64_t address);
[[nodiscard]] int ident_page_set_enc(uint64_t address);
[[nodiscard]] int ident_page_clear_present(uint64_t address);

// Where the running image and its page-table pool lie (physical addresses).
struct ident_image_layout {
    uint64_t image_start; // _head
    uint64_t image_end;   // _end
    uint64_t pool_area;   // pt_pool_area
};

// Builds the identity map for the image described and loads it (the image's ident_maps_setup
// passes its own layout).
void ident_maps_build(boot_params* page, const ident_image_layout& image);

extern "C" {
void ident_maps_setup(boot_params* page);
void boot_pf_handler(pt_regs* regs, uint64_t error_code);
}

[[noreturn]] void boot_fault_stop(const char* message, uint64_t error_code, uint64_t address, uint64_t ip);
