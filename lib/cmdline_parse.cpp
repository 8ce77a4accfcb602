// Parsing helpers for copies of the command line: blank skipping, the param=value splitter (with
// double quotes grouping blanks), sizes with binary suffixes, integer lists and comma lists.
#include "lib/cmdline.h"

#include "lib/string.h"

char* skip_blank_chars(char* text)
{
    while (char_is_space(*text))
        text++;
    return text;
}

// Works in place: param and val point into text, which must be writable and outlive them. val
// stays null when the word has no '='.
char* split_next_param(char* text, char** param, char** val)
{
    bool quoted = false;
    bool in_quote = false;
    if (*text == '"') {
        text++;
        quoted = in_quote = true;
    }
    *param = text;
    *val = nullptr;
    if (!*text)
        return text;
    // A leading blank yields an empty param, so skip blanks before the first call.
    if (char_is_space(*text) && !in_quote) {
        *text = 0;
        return skip_blank_chars(text + 1);
    }

    size_t i = 0;
    size_t equals = 0; // 0 = none: an '=' at index 0 is part of the name
    for (; text[i] && (in_quote || !char_is_space(text[i])); i++) {
        // Only the first '=' splits, also inside quotes; later ones stay in the value.
        if (!equals && text[i] == '=')
            equals = i;
        if (text[i] == '"')
            in_quote = !in_quote;
    }

    // For foo="a b" c the loop stops at i = 9. The '=' at 3 becomes a terminator, val moves past
    // the quote to index 5, and the closing quote at 8 is cut, leaving a b.
    if (equals) {
        text[equals] = 0;
        *val = text + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (text[i - 1] == '"')
                text[i - 1] = 0;
        }
    }
    // Handles a quote opened before the name, as in "foo=a b". The index i - 1 is valid because
    // the early returns ensure that the loop took at least one byte.
    if (quoted && text[i - 1] == '"')
        text[i - 1] = 0;

    if (!text[i])
        return text + i;
    text[i] = 0;
    return skip_blank_chars(text + i + 1);
}

uint64_t parse_size_suffix(const char* text, char** end)
{
    char* stop;
    uint64_t value = string_to_ull(text, &stop, 0);
    unsigned shift = 0;
    switch (*stop) {
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'E':
    case 'e':
        shift = 60;
        break;
    default:
        break;
    }
    if (shift) {
        value <<= shift;
        stop++;
    }
    if (end)
        *end = stop;
    return value;
}

int parse_int_item(char** position, int* value)
{
    char* s = *position;
    if (!s || !*s)
        return 0;
    const bool negative = *s == '-';
    if (negative)
        s++;
    char* after;
    uint64_t v = string_to_ull(s, &after, 0);
    if (negative)
        v = 0 - v;
    // Stored before the check that digits were found, so *value may change even when 0 is
    // returned. Only the low 32 bits are kept; "-5" wraps to 0xfffffffb and reads back as -5.
    if (value)
        *value = int(uint32_t(v));
    if (after == s)
        return 0;
    *position = after;
    if (*after == ',') {
        (*position)++;
        return 2;
    }
    // Unlike the comma, the '-' is not consumed; parse_int_list steps over it.
    return *after == '-' ? 3 : 1;
}

char* parse_int_list(const char* text, int capacity, int* array)
{
    // The position never passes the capacity, or (count only) what a[0] can hold: ranges as wide
    // as 0-9223372036854775807 or -5-9223372036854775807 saturate instead of overflowing.
    const int64_t bound = capacity ? capacity : int64_t(INT32_MAX) + 1;
    char* position = const_cast<char*>(text);
    int64_t i = 1;
    while (capacity == 0 || i < capacity) {
        // Capacity 0 means count only: array[0] then serves as scratch for each value until the
        // count replaces it.
        int* slot = capacity ? &array[i] : &array[0];
        const int kind = parse_int_item(&position, slot);
        if (kind == 0)
            break;
        // For "2-5" with ample capacity, lower is 2 and span 3: slots 1 to 3 get 2, 3, 4 and i
        // becomes 4. The next pass stores 5 in slot 4, and the count ends as 4.
        if (kind == 3) {
            position++; // the '-' of lower-upper
            const int64_t lower = *slot;
            const int64_t upper = string_to_ll(position, nullptr, 0);
            // A descending range ends the parse, and its lower bound is not counted because i has
            // not moved.
            if (upper < lower)
                break;
            // lower .. upper - 1 here; the next pass parses upper itself as an item.
            const uint64_t span = uint64_t(upper) - uint64_t(lower);
            for (uint64_t k = 0; capacity && k < span && i + int64_t(k) < capacity; k++)
                array[i + int64_t(k)] = int(lower + int64_t(k));
            i = span >= uint64_t(bound - i) ? bound : i + int64_t(span);
            continue;
        }
        if (i < bound)
            i++;
        if (kind == 1)
            break;
    }
    // i is one past the last filled slot; bound keeps this within int even when only counting.
    array[0] = int(i - 1);
    return position;
}

bool option_list_contains(const char* list, const char* item)
{
    if (!*list)
        return false;
    const size_t len = strlen(item);
    for (const char* p = list;;) {
        // The byte after the match must end the element, so "ab" is not found in "abc,d". Reading
        // p[len] is fine because equal prefixes mean the list has not ended before it.
        if (!strncmp(p, item, len) && (p[len] == ',' || !p[len]))
            return true;
        while (*p && *p != ',')
            p++;
        if (!*p)
            return false;
        p++;
    }
}
