// Byte-string routines; every comparison treats bytes as unsigned.
#include <stddef.h>
#include <stdint.h>

#include "lib/string.h"

extern "C" {

// Compares, measures and searches zero-terminated byte strings with plain byte loops. strstr
// builds on strlen and memcmp; the others stand alone and allocate nothing, so the search results
// point into the caller's own string.
int strcmp(const char* s1, const char* s2)
{
    auto* a = reinterpret_cast<const uint8_t*>(s1);
    auto* b = reinterpret_cast<const uint8_t*>(s2);
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return int(*a) - int(*b);
}

int strncmp(const char* s1, const char* s2, size_t n)
{
    auto* a = reinterpret_cast<const uint8_t*>(s1);
    auto* b = reinterpret_cast<const uint8_t*>(s2);
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
        // Both bytes are equal here, so one zero ends both strings.
        if (!a[i])
            break;
    }
    return 0;
}

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t strnlen(const char* s, size_t maxlen)
{
    // The first byte is read even for maxlen 0; nothing at or beyond s + maxlen after that.
    if (!s[0])
        return 0;
    size_t n = 0;
    while (n < maxlen && s[n])
        n++;
    return n;
}

char* strchr(const char* s, int c)
{
    for (;; s++) {
        // Tested before the end check, so searching for 0 returns the terminator's address.
        if (*s == static_cast<char>(c))
            return const_cast<char*>(s);
        if (!*s)
            return nullptr;
    }
}

char* strstr(const char* haystack, const char* needle)
{
    size_t nlen = strlen(needle);
    if (!nlen)
        return const_cast<char*>(haystack);
    size_t hlen = strlen(haystack);
    // The length test keeps the unsigned hlen - nlen from wrapping when the needle is longer.
    for (size_t i = 0; hlen >= nlen && i <= hlen - nlen; i++)
        if (!memcmp(haystack + i, needle, nlen))
            return const_cast<char*>(haystack + i);
    return nullptr;
}

} // extern "C"
