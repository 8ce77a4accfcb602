// Memory acceptance and the unaccepted-memory bitmap shared with the kernel proper.
#pragma once

#include <stdint.h>

// TDX detection of accept_physical_range, made once per boot.
extern uint8_t tdx_probe_done;
extern uint8_t tdx_guest_detected;

// Accepts [start, end) on TDX or SEV-SNP; stops on failure or on any other platform.
void accept_physical_range(uint64_t start, uint64_t end);

// Word-wise bit runs, least significant bit first; bit i is bit i % 64 of word i / 64.
void bitmap_set_run(uint64_t* bitmap, uint32_t first, int32_t count);
void bitmap_clear_run(uint64_t* bitmap, uint32_t first, int32_t count);
// First set (clear) bit with from <= i < size, else size.
[[nodiscard]] uint64_t bitmap_seek_set(const uint64_t* bitmap, uint64_t size, uint64_t from);
[[nodiscard]] uint64_t bitmap_seek_clear(const uint64_t* bitmap, uint64_t size, uint64_t from);
