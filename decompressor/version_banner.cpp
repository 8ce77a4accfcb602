#include "decompressor/kaslr_entropy.h"

// Exactly 120 characters; the entropy hash takes its 15 whole 64-bit words.
#define VERSION_BANNER_TEXT                                                                      \
    "bootimage x86-64 boot image 1.0 (freestanding C++20, gzip payload, legacy and UEFI roads) " \
    "with KASLR, SEV and TDX guests"
static_assert(sizeof(VERSION_BANNER_TEXT) == 121);

const char version_banner[121] = VERSION_BANNER_TEXT;
