// Capability checks of the calling process.
#pragma once
#include "modules/kernel/types.h"

constexpr int CAP_SYS_ADMIN = 21;

KERNEL_EXPORT bool capable(int cap);
