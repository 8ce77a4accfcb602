// Device classes and devices (and with them the device nodes under /dev).
#pragma once
#include "modules/kernel/fs.h"

struct device_class; // "class" is a keyword of the language the modules are written in
struct device;

KERNEL_EXPORT struct device_class* class_create(const char* name);
KERNEL_EXPORT void class_destroy(const struct device_class* cls);
KERNEL_EXPORT struct device* device_create(const struct device_class* cls, struct device* parent, kdev_t devt,
                                           void* drvdata, const char* fmt, ...) __attribute__((format(printf, 5, 6)));
KERNEL_EXPORT void device_destroy(const struct device_class* cls, kdev_t devt);
