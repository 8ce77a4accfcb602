#pragma once
#include <stdint.h>

// A physical range [start, start + size).
struct phys_range {
    uint64_t start;
    uint64_t size;
};

// The end of [start, start + size), saturated at the top of the address space.
constexpr uint64_t range_end(uint64_t start, uint64_t size) { return size > ~start ? ~0ull : start + size; }
