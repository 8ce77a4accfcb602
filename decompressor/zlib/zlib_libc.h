/* Forced into zlib's sources: the two C library routines inflate uses, from the image's own
   runtime (lib/string.h). zlib built with Z_SOLO includes no C library header itself. */
#ifndef BOOT_ZLIB_LIBC_H
#define BOOT_ZLIB_LIBC_H
#include <stddef.h>
void* memcpy(void* dest, const void* src, size_t n);
void* memset(void* dest, int c, size_t n);
#endif
