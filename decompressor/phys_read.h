// Reads of firmware and loader structures at their physical addresses.
#pragma once
#include <stdint.h>

#include "include/phys.h"

// The pointer to a fixed physical address (0x40e, 0xe0000 ...) is hidden from the optimiser: it
// would otherwise judge the access as one outside any object.
[[nodiscard]] inline const uint8_t* phys_bytes(uint64_t addr)
{
    const uint8_t* p = static_cast<const uint8_t*>(phys_to_virt(addr));
    asm("" : "+r"(p));
    return p;
}

// Unaligned read of a T.
template <typename T> [[nodiscard]] inline T phys_read(uint64_t addr)
{
    T value;
    __builtin_memcpy(&value, phys_bytes(addr), sizeof(T));
    return value;
}
