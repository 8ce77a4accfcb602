// The boot heap: a bump allocator over one static 64 KiB area that frees by counting live blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t BOOT_HEAP_SIZE = 0x10000;

extern uint8_t boot_heap_area[BOOT_HEAP_SIZE];
// Bounds (null = not set) and the bump pointer (null = next allocation starts at the start).
extern uint8_t* boot_heap_start;
extern uint8_t* boot_heap_end;
extern uint8_t* boot_heap_next;
extern int32_t boot_heap_live;

// Points the heap at boot_heap_area; the legacy driver does this, and the unpack routine does it
// when it finds the start still unset.
void boot_heap_init();
// An 8-byte aligned block, or null for a negative size or when the block would reach the end.
[[nodiscard]] void* boot_heap_alloc(int32_t size);
// Frees by count only; when the last live block goes, the whole area is free again.
void boot_heap_free(void* block);
