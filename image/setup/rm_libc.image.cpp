// The two routines the compiler itself calls for block copies and clears.
#include <stddef.h>

extern "C" void* memcpy(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

extern "C" void* memset(void* dst, int c, size_t n)
{
    auto* d = static_cast<char*>(dst);
    while (n--)
        *d++ = static_cast<char>(c);
    return dst;
}
