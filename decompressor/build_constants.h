// Constants fixed when the image is built, from the kernel and its payload. The image's generated
// payload object defines them (8-byte values in .rodata.build_constants); host tests define them.
#pragma once
#include <stdint.h>

#define BUILD_CONSTANT extern __attribute__((visibility("hidden"))) const

extern "C" {
BUILD_CONSTANT uint64_t compressed_payload_length; // bytes of the gzip member
BUILD_CONSTANT uint64_t decompressed_image_length; // ELF file plus relocation block
BUILD_CONSTANT uint64_t kernel_memory_size;        // first byte to the end of the zero-initialised data
BUILD_CONSTANT uint64_t kernel_text_size;          // the code span
BUILD_CONSTANT uint64_t default_load_address;      // physical link address, also the default placement
BUILD_CONSTANT uint64_t kernel_bss_offset;         // highest offset a relocated field may have
BUILD_CONSTANT uint8_t payload_begin[];            // the gzip member in the image
}

#undef BUILD_CONSTANT
