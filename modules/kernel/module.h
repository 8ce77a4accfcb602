// The module record, module information strings and module parameters.
#pragma once
#include "modules/kernel/types.h"

constexpr int MODULE_NAME_LEN = 56;

// The record the loader finds in .gnu.linkonce.this_module; the build generates it per module.
struct module {
    char name[MODULE_NAME_LEN];
    int (*init)(void);
    void (*exit)(void);
};

// One entry of __versions: the CRC of the export declaration the module was built against.
struct modversion_info {
    u64 crc;
    char name[MODULE_NAME_LEN];
};
static_assert(sizeof(modversion_info) == 64);

extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)

struct kernel_param;
struct kernel_param_ops {
    int (*set)(const char* val, const struct kernel_param* kp);
    int (*get)(char* buffer, const struct kernel_param* kp);
};

// One entry of __param: the loader sets parameters from the load line through ops->set.
struct kernel_param {
    const char* name;
    struct module* mod;
    const struct kernel_param_ops* ops;
    u16 perm;
    void* arg;
};

KERNEL_EXPORT const struct kernel_param_ops param_ops_ulong;
KERNEL_EXPORT const struct kernel_param_ops param_ops_int;

#define MODINFO_CAT2(a, b) a##b
#define MODINFO_CAT(a, b) MODINFO_CAT2(a, b)
#define MODULE_INFO(tag, info)                                                                                        \
    [[gnu::section(".modinfo"), gnu::used, gnu::aligned(1)]] static const char MODINFO_CAT(modinfo_, __COUNTER__)[] = \
        #tag "=" info

#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_PARM_DESC(name, text) MODULE_INFO(parm, #name ":" text)

// module_param(name, type, perm): a parameter named like the variable, set through param_ops_type.
#define module_param(var, type, permissions)                                                                 \
    MODULE_INFO(parmtype, #var ":" #type);                                                                   \
    [[gnu::section("__param"), gnu::used, gnu::aligned(8)]] static const struct kernel_param param_##var = { \
        #var, THIS_MODULE, &param_ops_##type, permissions, &var}

// The loader's names for the entry points: init_module and cleanup_module alias the module's own.
// clang gives a static function a mangled name even inside extern "C", so an alias cannot name it
// there (the fuzz targets build the modules with clang): the entry points call the function.
#ifdef __clang__
#define module_init(fn) \
    extern "C" int init_module(void) { return fn(); }
#define module_exit(fn) \
    extern "C" void cleanup_module(void) { fn(); }
#else
#define module_init(fn) extern "C" int init_module(void) __attribute__((alias(#fn)))
#define module_exit(fn) extern "C" void cleanup_module(void) __attribute__((alias(#fn)))
#endif
