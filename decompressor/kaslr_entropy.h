// Random values for the kernel's placement: a hash of build- and boot-specific data mixed with the
// best hardware source the processor offers.
#pragma once
#include <stdint.h>

[[nodiscard]] uint64_t kaslr_entropy();

// The image's version banner: 120 characters and the terminator.
extern const char version_banner[121];
