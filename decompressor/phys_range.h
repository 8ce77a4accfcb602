#pragma once
#include <stdint.h>

// A physical range [start, start + size).
struct phys_range {
    uint64_t start;
    uint64_t size;
};
