// Copies between kernel memory and the calling process's address space.
#pragma once
#include "modules/kernel/types.h"

// Both return the number of bytes NOT copied; anything but 0 is a failure.
KERNEL_EXPORT unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n);
KERNEL_EXPORT unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n);

inline unsigned long copy_from_user(void* to, const void __user* from, unsigned long n)
{
    return _copy_from_user(to, from, n);
}
inline unsigned long copy_to_user(void __user* to, const void* from, unsigned long n)
{
    return _copy_to_user(to, from, n);
}
