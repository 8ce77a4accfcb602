// Unaligned reads of firmware and loader structures at their physical addresses.
#pragma once
#include <stdint.h>

#include "include/phys.h"

template <typename T>
[[nodiscard]] inline T phys_read(uint64_t addr)
{
    T value;
    __builtin_memcpy(&value, phys_to_virt(addr), sizeof(T));
    return value;
}
