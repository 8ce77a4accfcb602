// What the stub's objects reach in other parts of the image: inert stand-ins (this target never
// enters the stub's main path, which calls them).
#include <cstdint>

#include "decompressor/unpack.h"

struct boot_params;

extern "C" const uint64_t decompressed_image_length = 0x372bad8;
extern "C" const uint64_t kernel_memory_size = 0x2c30000;
extern "C" const uint64_t kernel_text_size = 0x1200000;
extern "C" const uint8_t level_switch_trampoline[0xa0] = {};
extern "C" const uint16_t trampoline_fixup_offset = 0x60;
uint64_t enc_bit_mask = 0;
uint64_t phys_addr_mask = 0x000ffffffffff000ull;

int64_t unpack_kernel_image(uint8_t*, uint64_t, decompress_error_callback) { return -1; }
uint64_t kaslr_entropy() { return 0; }
uint64_t sev_status_read() { return 0; }
uint64_t snp_unsupported_features(uint64_t) { return 0; }
extern "C" void sev_guest_init(boot_params*) {}
void note_unaccepted_range(uint64_t, uint64_t) {}
