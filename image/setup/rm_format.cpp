// The setup program's small formatter: 32-bit integers, characters and texts, no output bound.
#include "image/setup/rm_setup.h"

namespace {
// rm_parse_flags collects these from the format text, a negative '*' width adds LEFT, and the
// conversion letter adds SIGN or SMALL before rm_format_number lays out the field.
enum : int {
    ZEROPAD = 1 << 0,
    SIGN = 1 << 1,
    PLUS = 1 << 2,
    SPACE = 1 << 3,
    LEFT = 1 << 4,
    SMALL = 1 << 5,
    SPECIAL = 1 << 6,
};

// Every message of the program is under 100 bytes; the buffer lives on a stack that may be only
// 0x400 bytes deep, so it is kept small.
constexpr int RM_PRINTF_BUFFER = 128;

// Leaves *s on the first character that is not a digit; with no digit at all the result is 0.
int rm_skip_atoi(const char** s)
{
    int i = 0;
    while (**s >= '0' && **s <= '9')
        i = i * 10 + (*((*s)++) - '0');
    return i;
}
} // namespace

// Writes, in order, spaces, sign, prefix, zeros, digits and trailing spaces, and returns the new
// end without terminating it. width counts down to the padding still owed, and zero or less means
// none. For "%08x" and 0x1f, two digits leave a width of 6, giving 0000001f.
char* rm_format_number(char* out, uint32_t value, int base, int width, int precision, int flags)
{
    static const char digits[] = "0123456789ABCDEF";
    // 0x20 is the ASCII case bit: it turns 'A' into 'a', and '0' to '9' already have it set.
    const char locase = (flags & SMALL) ? 0x20 : 0;
    if (flags & LEFT)
        flags &= ~ZEROPAD;
    const char fill = (flags & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (flags & SIGN) {
        if (static_cast<int32_t>(value) < 0) {
            sign = '-';
            // Negating as unsigned keeps the lowest integer defined: 0x80000000 stays as it is and
            // prints as -2147483648.
            value = 0u - value;
        } else if (flags & PLUS) {
            sign = '+';
        } else if (flags & SPACE) {
            sign = ' ';
        }
        if (sign)
            width--;
    }
    if (flags & SPECIAL)
        width -= base == 16 ? 2 : base == 8 ? 1 : 0;
    // The longest case is a 32-bit value in octal, 11 digits.
    char tmp[12];
    int n = 0;
    if (value == 0)
        tmp[n++] = '0';
    // Digits come out lowest first and are written backwards later. Zero would give no digit here,
    // so it is handled above.
    for (; value; value /= static_cast<uint32_t>(base))
        tmp[n++] = static_cast<char>(digits[value % static_cast<uint32_t>(base)] | locase);
    // Precision is the least number of digits; an absent one (-1) is raised to the real count.
    if (n > precision)
        precision = n;
    width -= precision;
    if (!(flags & (ZEROPAD | LEFT)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign)
        *out++ = sign;
    if (flags & SPECIAL) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = static_cast<char>('X' | locase);
        }
    }
    // Space fill was used up before the sign, so only zeros are written here, after sign and
    // prefix: "%05d" of -5 gives -0005.
    if (!(flags & LEFT))
        while (width-- > 0)
            *out++ = fill;
    while (n < precision--)
        *out++ = '0';
    while (n-- > 0)
        *out++ = tmp[n];
    // Whichever loop padded on the left has taken width below zero, so this acts only for LEFT.
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

// Takes flags in any order and leaves *fmt on the first other character. A leading '0' is consumed
// here and never reaches the width.
static int rm_parse_flags(const char** fmt)
{
    int flags = 0;
    for (;; (*fmt)++) {
        switch (**fmt) {
        case '-':
            flags |= LEFT;
            break;
        case '+':
            flags |= PLUS;
            break;
        case ' ':
            flags |= SPACE;
            break;
        case '#':
            flags |= SPECIAL;
            break;
        case '0':
            flags |= ZEROPAD;
            break;
        default:
            return flags;
        }
    }
}

// Pads with spaces even under ZEROPAD. An absent width of -1 is below any length, so it pads
// nothing.
static char* rm_pad_text(char* out, const char* s, int len, int width, int flags)
{
    if (!(flags & LEFT))
        while (len < width--)
            *out++ = ' ';
    for (int i = 0; i < len; i++)
        *out++ = s[i];
    while (len < width--)
        *out++ = ' ';
    return out;
}

// Width: digits, or '*' taking an int argument (negative: left-justified); -1 when absent.
static int rm_parse_width(const char** fmt, va_list& args, int* flags)
{
    if (**fmt >= '0' && **fmt <= '9')
        return rm_skip_atoi(fmt);
    if (**fmt != '*')
        return -1;
    (*fmt)++;
    int width = va_arg(args, int);
    if (width < 0) {
        width = -width;
        *flags |= LEFT;
    }
    return width;
}

// Precision: '.' and digits, or '.*' (negative becomes 0), or '.' alone (0); -1 when absent.
static int rm_parse_precision(const char** fmt, va_list& args)
{
    if (**fmt != '.')
        return -1;
    (*fmt)++;
    int precision = 0;
    if (**fmt >= '0' && **fmt <= '9') {
        precision = rm_skip_atoi(fmt);
    } else if (**fmt == '*') {
        (*fmt)++;
        precision = va_arg(args, int);
    }
    return precision < 0 ? 0 : precision;
}

// Flags, width, precision and qualifier are parsed in that order, which is also the order in which
// '*' arguments are taken. Each conversion leaves fmt on its last character for the loop to step
// over. The result excludes the terminator.
int rm_vformat(char* buf, const char* fmt, va_list caller_args)
{
    va_list args; // a local copy, so the parsing helpers can take it by reference on every ABI
    va_copy(args, caller_args);
    char* out = buf;
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            *out++ = *fmt;
            continue;
        }
        fmt++;
        int flags = rm_parse_flags(&fmt);
        int width = rm_parse_width(&fmt, args, &flags);
        const int precision = rm_parse_precision(&fmt, args);
        int qualifier = 0;
        // Only 'h' has an effect later; 'l' and 'L' are skipped because each integer argument is
        // read as 32 bits.
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
            qualifier = *fmt++;
        int base = 10;
        switch (*fmt) {
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            out = rm_pad_text(out, &c, 1, width, flags);
            continue;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            // Without a precision the limit is half the size_t range, 0x7fffffff when that is 32
            // bits, which still fits the int.
            const int len = static_cast<int>(rm_strnlen(s, precision < 0 ? ~size_t{0} >> 1 : size_t(precision)));
            out = rm_pad_text(out, s, len, width, flags);
            continue;
        }
        case 'p':
            // A bare "%p" prints eight upper-case digits without a prefix, such as 0000001F.
            if (width == -1) {
                width = 8;
                flags |= ZEROPAD;
            }
            out = rm_format_number(out, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*))), 16,
                                   width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = static_cast<int>(out - buf);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= SMALL;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;
        default:
            *out++ = '%';
            // An unknown letter is copied behind its '%'. If the text ends after '%', return here,
            // since the loop's increment would step past the terminator.
            if (*fmt) {
                *out++ = *fmt;
                continue;
            }
            *out = 0;
            va_end(args);
            return static_cast<int>(out - buf);
        }
        uint32_t value = va_arg(args, uint32_t);
        if (qualifier == 'h') {
            // 0xffff becomes -1 for a signed conversion and 65535 for an unsigned one.
            value = (flags & SIGN) ? static_cast<uint32_t>(static_cast<int16_t>(value)) : (value & 0xffff);
        }
        out = rm_format_number(out, value, base, width, precision, flags);
    }
    *out = 0;
    va_end(args);
    return static_cast<int>(out - buf);
}

int rm_format(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = rm_vformat(buf, fmt, args);
    va_end(args);
    return n;
}

int rm_printf(const char* fmt, ...)
{
    // The whole message is built here before any of it is printed, so it must fit with its
    // terminator.
    char buf[RM_PRINTF_BUFFER];
    va_list args;
    va_start(args, fmt);
    const int n = rm_vformat(buf, fmt, args);
    va_end(args);
    rm_puts(buf);
    return n;
}

void rm_halted()
{
    rm_puts(" -- System halted");
    rm_halt();
}
