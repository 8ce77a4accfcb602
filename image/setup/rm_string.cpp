// The setup program's own small string and memory routines.
#include "image/setup/rm_setup.h"

int rm_memcmp(const void* a, const void* b, size_t n)
{
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (; n; n--)
        if (*x++ != *y++)
            return 1;
    return 0;
}

int rm_strncmp(const char* a, const char* b, size_t n)
{
    for (; n; n--, a++, b++) {
        const auto x = static_cast<uint8_t>(*a), y = static_cast<uint8_t>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

size_t rm_strnlen(const char* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

int rm_isxdigit(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

static unsigned rm_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    const char l = static_cast<char>(c | 0x20);
    if (l >= 'a' && l <= 'z')
        return static_cast<unsigned>(l - 'a' + 10);
    return 0xff;
}

uint64_t rm_strtoull(const char* text, const char** end, unsigned base)
{
    if (base == 0) {
        if (text[0] == '0' && (text[1] | 0x20) == 'x' && rm_isxdigit(text[2])) {
            base = 16;
            text += 2;
        } else {
            base = text[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && text[0] == '0' && (text[1] | 0x20) == 'x') {
        text += 2;
    }
    uint64_t value = 0;
    for (unsigned d; (d = rm_digit_value(*text)) < base; text++)
        value = value * base + d;
    if (end)
        *end = text;
    return value;
}
