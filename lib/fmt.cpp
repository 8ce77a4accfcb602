// printf-style formatting into a bounded buffer. Decimal conversion of 64-bit values works on
// 16-bit pieces in groups of four digits, so no 64-bit division is needed.
#include "lib/fmt.h"

#include <stdint.h>

#include "lib/string.h"

namespace {

// Turns a format string and its arguments into text in a bounded buffer. fmt_vformat copies plain
// characters and hands each conversion to convert, which has parse_conversion read the options,
// then fetches the argument and calls put_number, put_string or put_char. They all write through
// one output, whose position keeps counting past the end of the buffer, so the full length is
// known even when the text is cut. Arguments come from one shared va_list in format order: a '*'
// width, a '*' precision, then the value.
enum fmt_flag : unsigned {
    ZEROPAD = 1,
    SIGN = 2,
    PLUS = 4,
    SPACE = 8,
    LEFT = 16,
    SMALL = 32,
    SPECIAL = 64,
    WIDE = 128,
};

enum class length_modifier { none, h, hh, l, ll };

struct output {
    char* buffer;
    size_t size;
    uint64_t position; // every byte the whole output holds, stored or not
};

struct conversion {
    unsigned flags = 0;
    int32_t width = 0;
    // -1 means not given, which differs from an explicit 0: "%.0s" prints nothing, "%s" the whole
    // string.
    int32_t precision = -1;
    length_modifier length = length_modifier::none;
};

void put(output& o, char c)
{
    if (o.position < o.size)
        o.buffer[o.position] = c;
    o.position++;
}

// A zero or negative count writes nothing, so callers pass width minus length without checking
// which is larger.
void put_repeated(output& o, char c, int64_t count)
{
    for (; count > 0; count--)
        put(o, c);
}

// Reads a width or precision, either from the arguments for '*' or from decimal digits, and moves
// *position past it. Without digits the result is 0, so "%.d" has precision 0.
int32_t fmt_take_int(const char** position, va_list* args)
{
    const char* p = *position;
    if (*p == '*') {
        *position = p + 1;
        return va_arg(*args, int);
    }
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        value = value * 10 + uint32_t(*p - '0');
    *position = p;
    return int32_t(value);
}

void fmt_put_dec4(char* end, uint32_t value)
{
    for (int i = 1; i <= 4; i++) {
        end[-i] = char('0' + value % 10);
        value /= 10;
    }
}

// Stores the low four digits and returns the rest as the carry into the next group: 65536 stores
// "5536" and returns 6.
uint32_t fmt_split_dec4(char* end, uint32_t value)
{
    fmt_put_dec4(end, value % 10000);
    return value / 10000;
}

// Writes the decimal digits of v (not 0) before end; returns their count.
int decimal_digits(char* end, uint64_t v)
{
    // The factors are the four-digit groups of the powers of 2^16: 65536 is 6|5536, 2^32 is
    // 42|9496|7296 and 2^48 is 281|4749|7671|0656. Each line sums one group plus the carry from
    // the group below, and every sum fits into 32 bits.
    const uint32_t d0 = v & 0xffff, d1 = (v >> 16) & 0xffff, d2 = (v >> 32) & 0xffff, d3 = v >> 48;
    uint32_t c = fmt_split_dec4(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    c = fmt_split_dec4(end - 4, c + 6 * d1 + 9496 * d2 + 7671 * d3);
    c = fmt_split_dec4(end - 8, c + 42 * d2 + 4749 * d3);
    c = fmt_split_dec4(end - 12, c + 281 * d3);
    fmt_put_dec4(end - 16, c);
    // All 20 positions were written, so leading zeros are skipped here. A nonzero v guarantees
    // that the loop stops at a digit.
    int n = 20;
    while (end[-n] == '0')
        n--;
    return n;
}

// Writes the digits of v in base 8, 10 or 16 before end (none for 0); returns their count.
int number_digits(char* end, uint64_t v, unsigned base, bool lower)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    if (v == 0)
        return 0;
    if (base == 10)
        return decimal_digits(end, v);
    const unsigned shift = base == 8 ? 3 : 4;
    int n = 0;
    // Digits come out lowest first and are stored backwards. ORing 0x20 turns 'A' to 'F' into
    // lower case and leaves '0' to '9' unchanged, as they already have that bit.
    for (; v; v >>= shift)
        end[-++n] = char(hex_digits[v & (base - 1)] | (lower ? 0x20 : 0));
    return n;
}

// Lays out blanks, sign, prefix, zeros and digits, in that order. Sign and prefix are taken off
// the width first, and zero padding is done by raising the precision to what remains. "%+06d" of
// 42 has width 5 after the sign, so precision becomes 5 and the result is "+00042".
void put_number(output& o, uint64_t v, unsigned base, conversion cv)
{
    char sign = 0;
    if (cv.flags & SIGN) {
        if (int64_t(v) < 0) {
            sign = '-';
            // Unsigned negation also works for the most negative value, whose magnitude 2^63 does
            // not fit into int64_t.
            v = 0 - v;
        } else if (cv.flags & PLUS) {
            sign = '+';
        } else if (cv.flags & SPACE) {
            sign = ' ';
        }
    }
    int64_t width = cv.width;
    if (sign)
        width--;

    // 22 digits: the octal form of the largest value (its decimal form needs 20).
    char scratch[22];
    const int digits = number_digits(scratch + sizeof scratch, v, base, cv.flags & SMALL);
    // The default of 1 makes a zero value, which has no digits, print as "0"; with an explicit
    // precision of 0 it prints no digit.
    int64_t precision = cv.precision < 0 ? 1 : cv.precision;
    if (precision < digits)
        precision = digits;

    const char* prefix = nullptr;
    if (cv.flags & SPECIAL) {
        // The octal prefix is one extra leading zero, added only if the precision does not already
        // supply one: 8 gives "010" for "%#o" and "0010" for "%#.4o".
        if (base == 8 && precision == digits) {
            precision++;
        } else if (base == 16 && precision > 0) {
            width -= 2;
            prefix = (cv.flags & SMALL) ? "0x" : "0X";
        }
    }
    if ((cv.flags & ZEROPAD) && precision < width)
        precision = width;

    if (!(cv.flags & LEFT))
        put_repeated(o, ' ', width - precision);
    if (sign)
        put(o, sign);
    for (; prefix && *prefix; prefix++)
        put(o, *prefix);
    put_repeated(o, '0', precision - digits);
    for (int i = digits; i > 0; i--)
        put(o, scratch[sizeof scratch - i]);
    if (cv.flags & LEFT)
        put_repeated(o, ' ', width - precision);
}

struct utf16_char {
    uint32_t code_point;
    int units; // UTF-16 units consumed
    int bytes; // UTF-8 bytes produced
};

// Joins a surrogate pair and turns a lone surrogate into U+FFFD. For d83d de00 the result is
// 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. s[1] is read only after a high surrogate, so a
// terminator is never passed.
utf16_char decode_utf16(const uint16_t* s)
{
    const uint32_t u = s[0];
    if (u >= 0xd800 && u <= 0xdbff && s[1] >= 0xdc00 && s[1] <= 0xdfff)
        return {0x10000 + ((u - 0xd800) << 10) + (s[1] - 0xdc00u), 2, 4};
    if (u >= 0xd800 && u <= 0xdfff)
        return {0xfffd, 1, 3};
    return {u, 1, u < 0x80 ? 1 : u < 0x800 ? 2 : 3};
}

// UTF-8 bytes of the longest prefix of whole characters that fits into limit.
int64_t utf16_measure(const uint16_t* s, int64_t limit)
{
    int64_t total = 0;
    while (*s) {
        // With three bytes left a high surrogate ends the text, even an unpaired one whose
        // replacement would fit.
        if (*s >= 0xd800 && *s <= 0xdbff && limit - total == 3)
            break;
        const utf16_char ch = decode_utf16(s);
        if (total + ch.bytes > limit)
            break;
        total += ch.bytes;
        s += ch.units;
    }
    return total;
}

// Encodes one character and stores it whole or not at all. The lead byte holds the top bits and
// each following byte six more: U+20AC becomes e2 82 ac.
void put_utf8(output& o, const utf16_char& ch)
{
    if (ch.bytes == 1) {
        put(o, char(ch.code_point));
        return;
    }
    uint8_t bytes[4];
    const uint32_t c = ch.code_point;
    if (ch.bytes == 2) {
        bytes[0] = uint8_t(0xc0 | (c >> 6));
    } else if (ch.bytes == 3) {
        bytes[0] = uint8_t(0xe0 | (c >> 12));
        bytes[1] = uint8_t(0x80 | ((c >> 6) & 0x3f));
    } else {
        bytes[0] = uint8_t(0xf0 | (c >> 18));
        bytes[1] = uint8_t(0x80 | ((c >> 12) & 0x3f));
        bytes[2] = uint8_t(0x80 | ((c >> 6) & 0x3f));
    }
    bytes[ch.bytes - 1] = uint8_t(0x80 | (c & 0x3f));
    // Only a whole character that still leaves room for the terminator is stored.
    if (o.position + ch.bytes < o.size) {
        for (int i = 0; i < ch.bytes; i++)
            o.buffer[o.position + i] = char(bytes[i]);
    } else if (o.position < o.size) {
        // End the text before the character that did not fit. The position then reaches at least
        // size, so nothing later is stored behind this terminator.
        o.buffer[o.position] = 0;
    }
    o.position += ch.bytes;
}

// Writes from units if given, else from bytes. length counts output bytes, not UTF-16 units, and
// for units it must come from utf16_measure so that the loop ends exactly on a character boundary.
void put_padded_text(output& o, const char* bytes, const uint16_t* units, int64_t length, conversion cv)
{
    if (!(cv.flags & LEFT))
        put_repeated(o, ' ', cv.width - length);
    if (units) {
        for (int64_t done = 0; done < length;) {
            const utf16_char ch = decode_utf16(units);
            put_utf8(o, ch);
            done += ch.bytes;
            units += ch.units;
        }
    } else {
        for (int64_t i = 0; i < length; i++)
            put(o, bytes[i]);
    }
    if (cv.flags & LEFT)
        put_repeated(o, ' ', cv.width - length);
}

void put_string(output& o, const void* s, conversion cv)
{
    cv.flags &= LEFT | WIDE;
    const int64_t limit = cv.precision < 0 ? INT32_MAX : cv.precision;
    if (!s) {
        // "(null)" appears whole or not at all: a precision below its six letters selects the
        // empty text.
        const char* text = cv.precision >= 0 && cv.precision <= 5 ? "" : "(null)";
        put_padded_text(o, text, nullptr, int64_t(strlen(text)), cv);
    } else if (cv.flags & WIDE) {
        auto* units = static_cast<const uint16_t*>(s);
        put_padded_text(o, nullptr, units, utf16_measure(units, limit), cv);
    } else {
        auto* bytes = static_cast<const char*>(s);
        // strnlen stops at the precision, so a byte string with a positive precision needs no
        // terminator within that many bytes.
        put_padded_text(o, bytes, nullptr, int64_t(strnlen(bytes, size_t(limit))), cv);
    }
}

void put_char(output& o, int c, conversion cv)
{
    cv.flags &= LEFT;
    if (cv.length == length_modifier::l) {
        // The added 0 ends the measuring and keeps a lone high surrogate from pairing. A zero
        // character has length 0 here and prints only its padding, whereas the byte form below
        // emits the zero byte.
        const uint16_t units[2] = {uint16_t(c), 0};
        cv.precision = -1;
        put_padded_text(o, nullptr, units, utf16_measure(units, INT32_MAX), cv);
        return;
    }
    const char byte = char(c);
    put_padded_text(o, &byte, nullptr, 1, cv);
}

uint64_t take_signed(va_list* args, length_modifier length)
{
    switch (length) {
    case length_modifier::hh:
        return uint64_t(int64_t(static_cast<signed char>(va_arg(*args, int))));
    case length_modifier::h:
        return uint64_t(int64_t(static_cast<short>(va_arg(*args, int))));
    case length_modifier::l:
    case length_modifier::ll:
        return uint64_t(va_arg(*args, long long));
    default:
        return uint64_t(int64_t(va_arg(*args, int)));
    }
}

uint64_t take_unsigned(va_list* args, length_modifier length)
{
    switch (length) {
    case length_modifier::hh:
        return static_cast<unsigned char>(va_arg(*args, unsigned));
    case length_modifier::h:
        return static_cast<unsigned short>(va_arg(*args, unsigned));
    case length_modifier::l:
    case length_modifier::ll:
        return va_arg(*args, unsigned long long);
    default:
        return va_arg(*args, unsigned);
    }
}

// Flags, width, precision and length modifier; leaves *f at the conversion letter.
conversion parse_conversion(const char** f, va_list* args)
{
    conversion cv;
    for (;; (*f)++) {
        const char c = **f;
        if (c == '-')
            cv.flags |= LEFT;
        else if (c == '+')
            cv.flags |= PLUS;
        else if (c == ' ')
            cv.flags |= SPACE;
        else if (c == '#')
            cv.flags |= SPECIAL;
        else if (c == '0')
            cv.flags |= ZEROPAD;
        else
            break;
    }
    cv.width = fmt_take_int(f, args);
    if (cv.width < 0) {
        cv.flags |= LEFT;
        cv.width = int32_t(0u - uint32_t(cv.width));
    }
    if (cv.flags & LEFT)
        cv.flags &= ~ZEROPAD;
    if (**f == '.') {
        (*f)++;
        cv.precision = fmt_take_int(f, args);
        if (cv.precision >= 0)
            cv.flags &= ~ZEROPAD;
        else
            cv.precision = -1;
    }
    if (**f == 'h' || **f == 'l') {
        const char m = **f;
        (*f)++;
        const bool twice = **f == m;
        if (twice)
            (*f)++;
        cv.length = m == 'h' ? (twice ? length_modifier::hh : length_modifier::h)
                             : (twice ? length_modifier::ll : length_modifier::l);
    }
    return cv;
}

// One conversion at *f (after its '%'); false ends the formatting.
bool convert(output& o, const char** f, va_list* args)
{
    conversion cv = parse_conversion(f, args);
    const char letter = **f;
    (*f)++;
    switch (letter) {
    case 'c':
        put_char(o, va_arg(*args, int), cv);
        return true;
    case 's':
        if (cv.length == length_modifier::l)
            cv.flags |= WIDE;
        put_string(o, va_arg(*args, const void*), cv);
        return true;
    case 'd':
    case 'i':
        cv.flags = (cv.flags | SIGN) & ~SPECIAL;
        put_number(o, take_signed(args, cv.length), 10, cv);
        return true;
    case 'u':
        cv.flags &= ~(SPECIAL | PLUS | SPACE);
        put_number(o, take_unsigned(args, cv.length), 10, cv);
        return true;
    case 'o':
        cv.flags &= ~(PLUS | SPACE);
        put_number(o, take_unsigned(args, cv.length), 8, cv);
        return true;
    case 'x':
        cv.flags |= SMALL;
        [[fallthrough]];
    case 'X':
        cv.flags &= ~(PLUS | SPACE);
        put_number(o, take_unsigned(args, cv.length), 16, cv);
        return true;
    case 'p':
        cv.flags = (cv.flags | SMALL) & ~(PLUS | SPACE);
        // Pointers get 16 digits by default: 0x1000 prints as 0000000000001000.
        if (cv.precision < 0)
            cv.precision = 16;
        put_number(o, reinterpret_cast<uintptr_t>(va_arg(*args, const void*)), 16, cv);
        return true;
    default:
        // An unknown letter ends everything, as the type of its argument is unknown. This also
        // covers a format ending in '%': *f is then past the terminator and must not be read
        // again.
        return false;
    }
}

} // namespace

int fmt_vformat(char* buffer, size_t size, const char* format, va_list args)
{
    output o{buffer, size, 0};
    va_list ap;
    // A va_list parameter may have decayed to a pointer, so its address is not a va_list*. The
    // local copy can be passed by address, and it leaves the caller's list alone.
    va_copy(ap, args);
    for (const char* f = format; *f;) {
        if (*f != '%') {
            put(o, *f++);
            continue;
        }
        f++;
        if (*f == '%') {
            put(o, *f++);
            continue;
        }
        if (!convert(o, &f, &ap))
            break;
    }
    va_end(ap);
    // Cut text is terminated in the last byte. For size 0 nothing is written, and size - 1 would
    // wrap.
    if (size)
        buffer[o.position < size - 1 ? o.position : size - 1] = 0;
    return int32_t(o.position);
}

int fmt_format(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = fmt_vformat(buffer, size, format, args);
    va_end(args);
    return n;
}
