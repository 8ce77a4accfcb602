// The ACPI root pointer and the memory the firmware's SRAT marks as not hot-removable.
#pragma once
#include <stdint.h>

#include "decompressor/phys_range.h"

constexpr int32_t immovable_region_max = 2048;

// Filled by acpi_srat_fixed_ranges from index 0; entries past its count are stale.
extern phys_range immovable_regions[immovable_region_max];

// Physical address of the RSDP, 0 when none was found.
[[nodiscard]] uint64_t acpi_locate_rsdp();
// Number of immovable ranges stored; 0 means the placement is not restricted.
[[nodiscard]] int32_t acpi_srat_fixed_ranges();
