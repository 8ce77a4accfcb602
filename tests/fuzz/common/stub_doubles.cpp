// The build constants and the trampoline the stub's objects reach in the rest of the image, for
// the stub's fuzz targets.
#include <cstdint>

extern "C" const uint64_t decompressed_image_length = 0x372bad8;
extern "C" const uint64_t kernel_memory_size = 0x2c30000;
extern "C" const uint64_t kernel_text_size = 0x1200000;
extern "C" const uint8_t level_switch_trampoline[0xa0] = {};
extern "C" const uint16_t trampoline_fixup_offset = 0x60;
