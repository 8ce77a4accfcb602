// Base types, error numbers and error pointers of the kernel interface the modules bind to.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef unsigned long long u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef long long s64;
typedef long ssize_t;
typedef long loff_t;

// Marks a pointer that holds a user-space address; it is never dereferenced by module code.
#define __user

// The export marker: every kernel function and object a module may bind to is declared with it.
// The build lists these declarations and versions each one by the CRC-32 of its text.
#define KERNEL_EXPORT extern "C"

#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENFILE 23
#define ENOTTY 25
#define ENOSPC 28
#define ERANGE 34
#define EOPNOTSUPP 95
#define EADDRNOTAVAIL 99
#define ENOBUFS 105

// Error pointers: the top 4095 values of the address space carry a negative error number.
constexpr unsigned long MAX_ERRNO = 4095;

inline bool IS_ERR(const void* ptr)
{
    return reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-MAX_ERRNO);
}
inline long PTR_ERR(const void* ptr) { return reinterpret_cast<long>(ptr); }
template <typename T = void> inline T* ERR_PTR(long error) { return reinterpret_cast<T*>(error); }

// Single loads and stores for fields that other threads change without the reader's lock.
template <typename T> inline T READ_ONCE(const T& x) { return __atomic_load_n(&x, __ATOMIC_RELAXED); }
template <typename T, typename V> inline void WRITE_ONCE(T& x, V v)
{
    __atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELAXED);
}

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
