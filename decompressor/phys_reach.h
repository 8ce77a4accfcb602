// How far the decompressor may read physical memory without a fault: below the processor's
// physical-address width and in the canonical lower half at the current paging depth (the identity
// map faults anything there in); before that map exists, only what the loaded page tables map.
#pragma once
#include <stdint.h>

// The first physical address the identity map cannot reach: the smaller of 2^width (CPUID
// 0x80000008, 36 bits without the leaf) and the canonical limit of 4- or 5-level paging (CR4.LA57).
[[nodiscard]] uint64_t phys_reach_limit();

// True when the page tables in CR3 (4 or 5 levels as CR4 says) map every byte of [start, end) with
// present entries; an empty range is mapped. The tables themselves must lie identity-mapped.
[[nodiscard]] bool live_tables_map(uint64_t start, uint64_t end);
