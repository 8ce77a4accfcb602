// zlib's public interface as the image builds it (must match decompressor/zlib/CMakeLists.txt).
#pragma once
#define Z_SOLO 1
#define Z_PREFIX 1
#include "zlib.h"
