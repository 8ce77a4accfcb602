// The image's printf-style formatter: writes at most size - 1 bytes and a terminator (when size is
// not 0) and returns the length the whole output would have had. '%ls' and '%lc' take UTF-16 and
// emit UTF-8. No floating point, no positional arguments, no %n.
#pragma once

#include <stdarg.h>
#include <stddef.h>

int fmt_vformat(char* buffer, size_t size, const char* format, va_list args);
int fmt_format(char* buffer, size_t size, const char* format, ...);
