// Routines of other parts of the image that the stub calls (unpacking, entropy, confidential
// guests, the paging trampoline). Host tests of the stub supply their own versions.
#pragma once

#include <stdint.h>

#include "include/boot_params.h"

extern "C" const uint64_t decompressed_image_length, kernel_memory_size, kernel_text_size;

using decompress_error_callback = void (*)(const char *message);
[[nodiscard]] int64_t unpack_kernel_image(uint8_t *output, uint64_t virt_addr, decompress_error_callback error);
[[nodiscard]] uint64_t kaslr_entropy();

[[nodiscard]] uint64_t sev_status_read();
[[nodiscard]] uint64_t snp_unsupported_features(uint64_t status);
extern "C" void sev_guest_init(boot_params *page);
void note_unaccepted_range(uint64_t start, uint64_t end);
extern uint64_t enc_bit_mask;
extern uint64_t phys_addr_mask;

extern "C" const uint8_t level_switch_trampoline[];
extern "C" const uint16_t trampoline_fixup_offset;
