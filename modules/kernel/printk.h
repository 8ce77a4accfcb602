// Kernel messages with a level, and debug messages switched on at run time (dynamic debug).
#pragma once
#include "modules/kernel/types.h"

// Builds kernel messages by gluing a level prefix to the format text at compile time. pr_info and
// pr_warn always call _printk, while pr_debug prints only once its own descriptor has been
// switched on.
#define KERN_SOH "\001"
// The prefix is the byte 1 followed by a digit, where a lower digit is more severe.
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

// One descriptor per debug message, in __dyndbg; the control interface sets DDEBUG_PRINT.
struct _ddebug {
    const char* modname;
    const char* function;
    const char* filename;
    const char* format;
    u32 lineno;
    u32 flags;
};
constexpr u32 DDEBUG_PRINT = 1;

KERNEL_EXPORT int _printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
KERNEL_EXPORT void __dynamic_pr_debug(struct _ddebug* descriptor, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// fmt must be a string literal, since it is joined to the prefix: pr_info("up") passes "\0016up".
#define pr_info(fmt, ...) _printk(KERN_INFO fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_warn(fmt, ...) _printk(KERN_WARNING fmt __VA_OPT__(, ) __VA_ARGS__)

// Each call site has its own static descriptor with flags 0, so it starts silent. While it is off,
// the arguments are not evaluated and must not carry needed side effects.
#define pr_debug(fmt, ...)                                                                            \
    do {                                                                                              \
        [[gnu::section("__dyndbg"), gnu::used, gnu::aligned(8)]] static struct _ddebug descriptor = { \
            KBUILD_MODNAME, __func__, __FILE__, fmt, __LINE__, 0};                                    \
        if (unlikely(READ_ONCE(descriptor.flags) & DDEBUG_PRINT))                                     \
            __dynamic_pr_debug(&descriptor, fmt __VA_OPT__(, ) __VA_ARGS__);                          \
    } while (0)
