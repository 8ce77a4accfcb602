// The physical-memory seam: the one way product code turns a physical address into a pointer.
// The image runs identity-mapped, so the address is the pointer. Host tests map an arena at a fixed
// host address (tests/fakes/phys), so fixtures sit at their real physical addresses.
#pragma once

#include <stdint.h>

#ifdef BOOT_HOST_BUILD

// Aborts the test when [phys, phys + 1) lies outside the arena.
[[nodiscard]] void* phys_to_virt(uint64_t phys);
[[nodiscard]] uint64_t virt_to_phys(const volatile void* pointer);

#else

// The empty asm hides the value from the optimiser: a constant low address (0x40e of the BIOS data
// area) would otherwise be taken for a null-pointer offset and its reads flagged out of bounds.
[[nodiscard]] inline void* phys_to_virt(uint64_t phys)
{
    asm("" : "+r"(phys));
    return reinterpret_cast<void*>(phys);
}
[[nodiscard]] inline uint64_t virt_to_phys(const volatile void* pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

#endif

template <typename T> [[nodiscard]] inline T* phys_ptr(uint64_t phys) { return static_cast<T*>(phys_to_virt(phys)); }
