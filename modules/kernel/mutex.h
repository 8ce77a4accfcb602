// Sleeping locks: mutexes and reader-writer semaphores, and lock class keys.
#pragma once
#include "modules/kernel/types.h"

// Identifies a class of locks for the lock checker; only its address matters.
struct lock_class_key {
    char unused;
};

// The kernel owns the layout of the state; modules only embed the record.
struct mutex {
    alignas(8) unsigned char state[64];
    const char* name;
    struct lock_class_key* key;
};

struct rw_semaphore {
    alignas(8) unsigned char state[64];
};

KERNEL_EXPORT void __mutex_init(struct mutex* lock, const char* name, struct lock_class_key* key);
KERNEL_EXPORT void mutex_lock(struct mutex* lock);
KERNEL_EXPORT void mutex_unlock(struct mutex* lock);

KERNEL_EXPORT void down_write(struct rw_semaphore* sem);
KERNEL_EXPORT void up_write(struct rw_semaphore* sem);

// mutex_init(&x.lock) names the lock after its expression, "&x.lock", with one key per site.
#define mutex_init(m)                           \
    do {                                        \
        static struct lock_class_key mutex_key; \
        __mutex_init((m), #m, &mutex_key);      \
    } while (0)
