// The one state machine behind both command-line lookups, for the image and for the 16-bit setup
// program, which reach the line's bytes in their own ways: read(i) gives byte i of the line for i
// below limit, and a zero byte ends the line.
#pragma once
#include <stdint.h>

enum class cmdline_lookup { flag, value };

// flag: the 1-based offset of the first word equal to name, 0 when there is none. value: the length
// of the value of the last name=value word (it may exceed size - 1), -1 when there is none; buffer
// gets at most size - 1 bytes and a terminator whenever size is not 0. Blanks are the bytes
// 0x01-0x20; a name is a word (it holds no blank).
template <typename Read>
int cmdline_scan(Read read, uint32_t limit, const char* name, cmdline_lookup lookup, char* buffer, int size)
{
    enum { word_start, word_compare, word_skip, value_copy } state = word_start;
    const bool flag = lookup == cmdline_lookup::flag;
    const char* q = name;
    int result = flag ? 0 : -1;
    int position = 0, written = 0;
    for (uint32_t i = 0; i < limit; i++) {
        const uint8_t c = read(i);
        if (!c) {
            // The line's end ends a word too.
            if (flag && state == word_compare && !*q)
                return position;
            break;
        }
        const bool blank = c <= 0x20;
        switch (state) {
        case word_start:
            if (blank)
                break;
            position = static_cast<int>(i) + 1;
            q = name;
            state = word_compare;
            [[fallthrough]];
        case word_compare:
            if (!*q) {
                if (flag && blank)
                    return position;
                if (!flag && c == '=') {
                    state = value_copy;
                    written = 0;
                    result = 0;
                    break;
                }
            } else if (c == static_cast<uint8_t>(*q)) {
                q++;
                break;
            }
            state = blank ? word_start : word_skip;
            break;
        case word_skip:
            if (blank)
                state = word_start;
            break;
        case value_copy:
            if (blank) {
                state = word_start;
            } else {
                if (result < size - 1)
                    buffer[written++] = static_cast<char>(c);
                result++;
            }
            break;
        }
    }
    if (!flag && size)
        buffer[written] = 0;
    return result;
}
