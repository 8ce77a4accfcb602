// Yielding the processor.
#pragma once
#include "modules/kernel/types.h"

// Offers the scheduler a chance to run another task.
KERNEL_EXPORT int __cond_resched(void);

inline int cond_resched() { return __cond_resched(); }
