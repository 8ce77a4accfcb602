#pragma once
#include <cstdint>
#include <vector>

#include "tools/mkbootimage/image_plan.h"

// Writes the setup header, file bytes [0x1f1, 0x26c), with its fixed values and the computed
// ones of the plan. The 2-byte jump at 0x200 goes to the setup program at 0x26c.
void write_setup_header(const image_plan& plan, std::vector<uint8_t>& file);
