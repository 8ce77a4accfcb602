// The unpack routine and the entropy source the stub's main path calls: inert stand-ins for the
// fuzz targets that drive single steps of the stub and never take that path.
#include <cstdint>

#include "decompressor/unpack.h"

int64_t unpack_kernel_image(uint8_t*, uint64_t, decompress_error_callback) { return -1; }
uint64_t kaslr_entropy() { return 0; }
