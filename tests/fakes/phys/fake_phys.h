// Physical memory for host tests: an arena mapped at a fixed host address, physical address P at
// arena_base() + P, so fixtures sit at their real addresses (BIOS data area, 0xb8000 text memory,
// ACPI tables at 0xe0000, setup_data nodes, test buffers). Pages are committed on first touch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/phys.h"

namespace fake_phys {

constexpr uint64_t ARENA_HOST_ADDRESS = 0x200000000000ull;
constexpr uint64_t ARENA_SIZE = 1ull << 32; // physical 0 .. 4 GiB

uint8_t* arena_base();
// Zeroes the whole arena and lifts every protection.
void reset();
// Copies bytes to physical address phys.
void write(uint64_t phys, const void* data, size_t len);
void fill(uint64_t phys, uint8_t value, size_t len);
// Makes [phys, phys + len) (page-rounded) inaccessible, so a read there faults the test.
void protect(uint64_t phys, size_t len);
void unprotect(uint64_t phys, size_t len);

} // namespace fake_phys
