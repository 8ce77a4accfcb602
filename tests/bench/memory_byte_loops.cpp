// The byte-at-a-time fill and backward copy the image used before, kept as the benchmark's baseline
// and compiled with the image's flags like lib/memory.cpp.
#include <stddef.h>
#include <stdint.h>

void* byte_loop_memset(void* dst, int c, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<uint8_t>(c);
    return dst;
}

void* byte_loop_copy_backward(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = n; i > 0; i--)
        d[i - 1] = s[i - 1];
    return dst;
}
