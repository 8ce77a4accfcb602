// Random physical and virtual placement of the kernel on the legacy road.
#pragma once
#include <stdint.h>

#include "decompressor/phys_range.h"

// input: the payload inside the running image; output: in the current load address, out the chosen
// one; output_size: bytes the kernel needs there; virt_addr: out the virtual offset (unless nokaslr).
void pick_kernel_location(uint64_t input, uint64_t& output, uint64_t output_size, uint64_t& virt_addr);

constexpr uint64_t slot_alignment = 0x1000000; // 16 MiB
constexpr uint64_t lowest_slot_bound = 512ull << 20;
constexpr uint64_t gb_page = 1ull << 30;
constexpr int32_t placement_avoid_entries = 8;
constexpr int32_t memmap_region_max = 4;
constexpr int32_t memmap_first_avoid = 4; // avoid entries 4-7 hold the memmap= regions
constexpr int32_t slot_span_max = 100;

struct slot_span {
    uint64_t base;
    uint64_t count;
};

// Everything the placement keeps between its steps; zero at start, one boot uses it once.
struct placement_state {
    phys_range avoid[placement_avoid_entries];
    slot_span spans[slot_span_max];
    int32_t slot_span_count;
    uint64_t slot_total;
    uint64_t mem_limit;
    int32_t memmap_region_count;
    bool memmap_overflow;
    bool gb_page_size_set;
    uint64_t gb_pages_to_keep;
    int32_t immovable_region_count;
};

extern placement_state placement;

// The steps of the placement, in the order pick_kernel_location runs them.
void kaslr_parse_memory_options(uint64_t cmdline);
void kaslr_collect_slots(uint64_t minimum, uint64_t image_size);
[[nodiscard]] uint64_t kaslr_slot_address(uint64_t random);

bool scan_region_immovable(const phys_range& region, uint64_t minimum, uint64_t image_size);
void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
void add_region_slots(const phys_range& region, uint64_t image_size);
