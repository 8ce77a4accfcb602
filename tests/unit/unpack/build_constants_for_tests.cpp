// The image's build constants and payload symbol, as unpack_kernel_image reads them; the tests
// fill them from the payload they built.
#include <cstdint>

extern "C" {
uint64_t compressed_payload_length, decompressed_image_length, kernel_memory_size, kernel_text_size,
    default_load_address, kernel_bss_offset;
uint8_t payload_begin[1 << 20];
}
