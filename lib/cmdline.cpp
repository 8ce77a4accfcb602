// Option lookups on the boot command line: one pass each, bounded to the 64 KiB window that starts
// at the line's 16-byte aligned address, with no copy of the line.
#include "lib/cmdline.h"

#include "include/boot_params.h"
#include "include/phys.h"

namespace {

// Blanks of the lookups: every byte from 0x01 to 0x20; 0x21-0xff belong to words.
bool lookup_blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// Bytes the window allows from cmdline on.
uint64_t window_length(uint64_t cmdline) { return (cmdline & ~uint64_t(0xf)) + CMDLINE_SCAN_WINDOW - cmdline; }

// States shared by both scanners; only scan_option_value enters value_copy.
enum class scan_state { word_start, word_compare, word_skip, value_copy };

} // namespace

uint64_t cmdline_address()
{
    const boot_params* bp = active_boot_params;
    return bp ? boot_params_cmd_line(*bp) : 0;
}

int scan_option_value(uint64_t cmdline, const char* name, char* buffer, int size)
{
    if (!cmdline)
        return -1;
    const auto* line = phys_ptr<const uint8_t>(cmdline);
    // A line at 0x1234 may be read for 0x1230 + 0x10000 - 0x1234 = 0xfffc bytes, even if no
    // terminator turns up.
    const uint64_t limit = window_length(cmdline);
    auto state = scan_state::word_start;
    const char* q = name;
    // result counts the value's full length while written counts the bytes stored, so a caller can
    // detect truncation.
    int result = -1;
    int written = 0;
    for (uint64_t i = 0; i < limit && line[i]; i++) {
        const uint8_t c = line[i];
        switch (state) {
        case scan_state::word_start:
            if (lookup_blank(c))
                break;
            // Falls through because this byte is already the first one to compare with the name.
            state = scan_state::word_compare;
            q = name;
            [[fallthrough]];
        case scan_state::word_compare:
            // The '=' counts only once the name is used up. After that *q is 0, which no byte in
            // this loop equals, so "foobar=1" is skipped when looking for "foo".
            if (c == '=' && !*q) {
                state = scan_state::value_copy;
                // Starting over on each match makes the last occurrence win, even when its value
                // is empty.
                written = 0;
                result = 0;
            } else if (lookup_blank(c)) {
                state = scan_state::word_start;
            } else if (c == static_cast<uint8_t>(*q)) {
                q++;
            } else {
                state = scan_state::word_skip;
            }
            break;
        case scan_state::word_skip:
            if (lookup_blank(c))
                state = scan_state::word_start;
            break;
        case scan_state::value_copy:
            if (lookup_blank(c)) {
                state = scan_state::word_start;
                break;
            }
            // With size 4 and the value "abcdef", the bytes a, b and c are stored, result goes on
            // to 6 and the terminator goes to buffer[3].
            if (result < size - 1)
                buffer[written++] = static_cast<char>(c);
            result++;
            break;
        }
    }
    // Without a match written is still 0, so the buffer becomes an empty string; the early return
    // for a zero address leaves it untouched.
    if (size)
        buffer[written] = 0;
    return result;
}

int scan_option_flag(uint64_t cmdline, const char* name)
{
    if (!cmdline)
        return -1;
    const auto* line = phys_ptr<const uint8_t>(cmdline);
    const uint64_t limit = window_length(cmdline);
    auto state = scan_state::word_start;
    const char* q = name;
    int position = 0;
    // The terminator is handled in the states, not in the loop condition, because it can also
    // complete a match on the last word.
    for (uint64_t i = 0; i < limit; i++) {
        const uint8_t c = line[i];
        switch (state) {
        case scan_state::word_start:
            if (!c)
                return 0;
            if (lookup_blank(c))
                break;
            // Kept from the word's first byte, since i has moved on when the match is known:
            // "quiet" in "ro quiet" gives 4.
            position = int(i) + 1;
            q = name;
            // An empty name matches no word.
            if (!*q) {
                state = scan_state::word_skip;
                break;
            }
            state = scan_state::word_compare;
            [[fallthrough]];
        case scan_state::word_compare:
            // The name must end together with the word, so "quiet=1" or "quieter" does not count
            // as "quiet". A word cut off by the window's end leaves the loop and is reported as
            // absent.
            if (!*q) {
                if (!c || lookup_blank(c))
                    return position;
                state = scan_state::word_skip;
            } else if (!c) {
                return 0;
            } else if (c == static_cast<uint8_t>(*q)) {
                q++;
            } else if (lookup_blank(c)) {
                state = scan_state::word_start;
            } else {
                state = scan_state::word_skip;
            }
            break;
        case scan_state::word_skip:
        case scan_state::value_copy:
            if (!c)
                return 0;
            if (lookup_blank(c))
                state = scan_state::word_start;
            break;
        }
    }
    return 0;
}

int cmdline_option_value(const char* name, char* buffer, int size)
{
    return scan_option_value(cmdline_address(), name, buffer, size);
}

int cmdline_option_flag(const char* name) { return scan_option_flag(cmdline_address(), name); }
