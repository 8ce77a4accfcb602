// Virtually contiguous kernel allocations backed by single pages.
#pragma once
#include "modules/kernel/types.h"

// Allocates and frees kernel memory that is contiguous only in virtual addresses, so frame numbers
// must be looked up page by page.
KERNEL_EXPORT void* vmalloc_noprof(unsigned long size);
KERNEL_EXPORT void* vzalloc_noprof(unsigned long size);
KERNEL_EXPORT void vfree(const void* addr);
KERNEL_EXPORT unsigned long vmalloc_to_pfn(const void* addr);

inline void* vmalloc(unsigned long size) { return vmalloc_noprof(size); }
inline void* vzalloc(unsigned long size) { return vzalloc_noprof(size); }
