// Bump allocator over one static area; blocks are freed by count, all at once.
#include "lib/boot_heap.h"

uint8_t boot_heap_area[BOOT_HEAP_SIZE] __attribute__((aligned(8)));
uint8_t* boot_heap_start;
uint8_t* boot_heap_end;
uint8_t* boot_heap_next;
int32_t boot_heap_live;

void boot_heap_init()
{
    boot_heap_start = boot_heap_area;
    boot_heap_end = boot_heap_area + BOOT_HEAP_SIZE;
}

void* boot_heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(boot_heap_next ? boot_heap_next : boot_heap_start);
    p = (p + 7) & ~uintptr_t(7);
    // The bump pointer moves before the bound test: after a failure later requests fail too until
    // every live block is freed, and every caller ends its operation on the first failure anyway.
    boot_heap_next = reinterpret_cast<uint8_t*>(p + uint32_t(size));
    if (boot_heap_end && boot_heap_next >= boot_heap_end)
        return nullptr;
    boot_heap_live++;
    return reinterpret_cast<void*>(p);
}

void boot_heap_free(void*)
{
    if (--boot_heap_live == 0)
        boot_heap_next = boot_heap_start;
}
