// Number parsers of the command-line machinery: no sign, no blanks, a base prefix rule shared by
// the lenient and the strict parser.
#include <stdint.h>

#include "lib/string.h"

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digit value, or NOT_A_DIGIT: no letter beyond 'f' is a digit, whatever the base.
constexpr unsigned NOT_A_DIGIT = ~0u;

unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return unsigned(c - '0');
    if (c >= 'a' && c <= 'f')
        return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return unsigned(c - 'A' + 10);
    return NOT_A_DIGIT;
}

// Applies the base prefix rule: returns the first digit position and sets base.
const char* skip_base_prefix(const char* s, unsigned& base)
{
    if (base == 0) {
        base = 10;
        if (s[0] == '0') {
            base = 8;
            if ((s[1] == 'x' || s[1] == 'X') && is_hex_digit(s[2])) {
                base = 16;
                return s + 2;
            }
        }
        return s;
    }
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return s + 2;
    return s;
}

} // namespace

extern "C" int atoi(const char* s)
{
    uint32_t value = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        value = value * 10 + uint32_t(*s - '0');
    return int32_t(value);
}

uint64_t string_to_ull(const char* s, char** endp, unsigned base)
{
    s = skip_base_prefix(s, base);
    uint64_t value = 0;
    for (unsigned d; (d = digit_value(*s)) < base; s++)
        value = value * base + d;
    if (endp)
        *endp = const_cast<char*>(s);
    return value;
}

int64_t string_to_ll(const char* s, char** endp, unsigned base)
{
    if (*s == '-')
        return int64_t(0 - string_to_ull(s + 1, endp, base));
    return int64_t(string_to_ull(s, endp, base));
}

int parse_ull_strict(const char* s, unsigned base, uint64_t* result)
{
    if (*s == '+')
        s++;
    s = skip_base_prefix(s, base);
    uint64_t value = 0;
    unsigned digits = 0;
    bool overflow = false;
    for (unsigned d; (d = digit_value(*s)) < base; s++, digits++) {
        if (value > (1ull << 60) - 1 && value > (UINT64_MAX - d) / base)
            overflow = true;
        value = value * base + d;
    }
    if (overflow)
        return -BOOT_ERANGE;
    if (!digits)
        return -BOOT_EINVAL;
    if (s[0] == '\n')
        s++;
    if (s[0])
        return -BOOT_EINVAL;
    *result = value;
    return 0;
}

int parse_ul_strict(const char* s, unsigned base, unsigned long* result)
{
    uint64_t value;
    int rc = parse_ull_strict(s, base, &value);
    if (rc == 0)
        *result = value;
    return rc;
}
