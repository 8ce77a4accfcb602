// Warnings and fatal stops of the decompressor and the confidential-guest code.
#pragma once

void boot_warn(const char* text);
[[noreturn]] void boot_fatal(const char* text);
[[noreturn]] void boot_fatal_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
