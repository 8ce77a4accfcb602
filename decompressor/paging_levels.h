// 4- or 5-level paging: the decision, made once before the image moves, and the switch through a
// trampoline copied into 8 KiB of borrowed low memory.
#pragma once

#include <stdint.h>

struct boot_params;

// Initialised data: written before the move, carried into the copy.
extern uint32_t five_level_paging_active;
extern uint32_t top_level_shift;
extern uint32_t pml4_entries_per_table;
extern uint64_t trampoline_addr;

constexpr uint64_t TRAMPOLINE_AREA_SIZE = 0x2000;
constexpr uint64_t TRAMPOLINE_COPY_BYTES = 0xa0;
constexpr uint64_t TRAMPOLINE_CODE_BYTES = 0x66;

extern "C" {
// Bytes of the position-independent switch routine and the offset of the u32 to rebase.
extern const uint8_t level_switch_trampoline[];
extern const uint16_t trampoline_fixup_offset;

void setup_paging_levels(boot_params* page, uint64_t final_top_table);
// Scrubs the page (its sentinel set) with the paging switch's own scratch page; the entry's check
// before the move and setup_paging_levels read the page only through it.
void boot_params_scrub_before_move(boot_params* page);
}

// The borrowed area: 8 KiB below the BIOS area and the EBDA, inside e820 RAM when possible.
[[nodiscard]] uint64_t trampoline_area_choose(const boot_params& page);

struct level_switch_ops {
    const uint8_t* code;   // level_switch_trampoline
    uint16_t fixup_offset; // trampoline_fixup_offset
    // Calls the copy at copy_address with the new top table (the image calls the code itself).
    void (*enter)(uint64_t copy_address, uint64_t new_top);
};

// setup_paging_levels with the trampoline supplied by the caller.
void paging_levels_setup(boot_params* page, uint64_t final_top_table, const level_switch_ops& ops);
