// Memory and string routines of the image, which has no run-time library. The C names are the ones
// the compiler itself may call (struct copies, zlib), so they keep C linkage. Host builds of image
// code rename them (tests/fakes/host_names.h); tests reach them through tests/fakes/boot_string.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
// 0 when equal, else 1: never negative and never a byte difference.
int memcmp(const void* s1, const void* s2, size_t n);
int bcmp(const void* s1, const void* s2, size_t n);
int strcmp(const char* s1, const char* s2);
// 0, -1 or 1.
int strncmp(const char* s1, const char* s2, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t maxlen);
char* strchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
int atoi(const char* s);
}

// Leading digits after the base prefix (base 0: 0x.. hexadecimal, 0.. octal, else decimal), modulo
// 2^64; *endp (when endp is not null) receives the byte that stopped the scan.
[[nodiscard]] uint64_t string_to_ull(const char* s, char** endp, unsigned base);
[[nodiscard]] int64_t string_to_ll(const char* s, char** endp, unsigned base);
// Whole-string parse: 0 and *result set, -EINVAL (-22) or -ERANGE (-34) with *result untouched.
[[nodiscard]] int parse_ull_strict(const char* s, unsigned base, uint64_t* result);
[[nodiscard]] int parse_ul_strict(const char* s, unsigned base, unsigned long* result);

constexpr int BOOT_EINVAL = 22;
constexpr int BOOT_ERANGE = 34;
