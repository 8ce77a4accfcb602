// Per-CPU data: one copy per CPU at a fixed stride; a per-CPU pointer designates CPU 0's copy.
#pragma once
#include "modules/kernel/types.h"

#define __percpu

// Offset of the running CPU's copies from CPU 0's.
KERNEL_EXPORT unsigned long this_cpu_offset(void);

template <typename T> inline T* this_cpu_ptr(T __percpu* ptr)
{
    return reinterpret_cast<T*>(reinterpret_cast<char*>(ptr) + this_cpu_offset());
}

// 64-bit statistics: one writer per CPU copy, readers anywhere. On a 64-bit kernel every
// counter is read and written whole, so the sync record carries no sequence count.
struct u64_stats_sync {};
typedef struct {
    u64 v;
} u64_stats_t;

inline void u64_stats_update_begin(struct u64_stats_sync*) {}
inline void u64_stats_update_end(struct u64_stats_sync*) {}
inline u64 u64_stats_read(const u64_stats_t* p) { return READ_ONCE(p->v); }
inline void u64_stats_add(u64_stats_t* p, unsigned long n) { WRITE_ONCE(p->v, READ_ONCE(p->v) + n); }
inline void u64_stats_inc(u64_stats_t* p) { u64_stats_add(p, 1); }
