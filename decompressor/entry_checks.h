// What the entry code does in 64-bit mode before the image moves: check the run area against what
// the loader placed, and only then put the 32-bit entry's tables where the moved image keeps them.
#pragma once
#include <stdint.h>

struct boot_params;

extern "C" {
// Stops the boot (on the serial console the command line names, else silently) when
// [output, output + init_size) meets the loader's data or lies outside RAM; reads only what the
// page tables loaded now map. When those tables are the 32-bit entry's first tables at
// loaded_pool, writes entry_page_tables at target_pool (the moved image's pt_pool_area) and loads
// them.
void entry_check_before_move(boot_params* page, uint64_t output, uint64_t loaded_pool, uint64_t target_pool);
}

// The six entry tables at base: PML4, PDPT, four page directories mapping the first 4 GiB with
// 2 MiB pages; enc_high is OR-ed into the upper half of every entry written.
void entry_page_tables_write(uint64_t base, uint32_t enc_high);
