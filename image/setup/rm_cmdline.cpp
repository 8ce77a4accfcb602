// Command-line lookups over the real-mode window of the line: the segment (address >> 4) from
// offset (address & 0xf) up to 0xffff, or the terminator.
#include "image/setup/rm_setup.h"

namespace {
bool rm_is_blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }
enum class scan_state { word_start, word_compare, word_skip, value_copy };
} // namespace

int rm_cmdline_option_value(uint32_t cmdline, const char* name, char* buf, int size)
{
    if (!cmdline)
        return -1;
    const auto seg = static_cast<uint16_t>(cmdline >> 4);
    int result = -1;
    int pos = 0;
    const char* q = name;
    auto state = scan_state::word_start;
    for (uint32_t off = cmdline & 0xf; off < 0x10000; off++) {
        const uint8_t c = rm_far_read8(seg, static_cast<uint16_t>(off));
        if (!c)
            break;
        switch (state) {
        case scan_state::word_start:
            if (rm_is_blank(c))
                break;
            state = scan_state::word_compare;
            q = name;
            [[fallthrough]];
        case scan_state::word_compare:
            if (c == '=' && !*q) {
                state = scan_state::value_copy;
                pos = 0;
                result = 0;
            } else if (rm_is_blank(c)) {
                state = scan_state::word_start;
            } else if (*q && c == static_cast<uint8_t>(*q)) {
                q++;
            } else {
                state = scan_state::word_skip;
            }
            break;
        case scan_state::word_skip:
            if (rm_is_blank(c))
                state = scan_state::word_start;
            break;
        case scan_state::value_copy:
            if (rm_is_blank(c)) {
                state = scan_state::word_start;
            } else {
                if (result < size - 1)
                    buf[pos++] = static_cast<char>(c);
                result++;
            }
            break;
        }
    }
    if (size)
        buf[pos] = 0;
    return result;
}

int rm_cmdline_option_flag(uint32_t cmdline, const char* name)
{
    if (!cmdline)
        return -1;
    const auto seg = static_cast<uint16_t>(cmdline >> 4);
    const uint32_t first = cmdline & 0xf;
    int position = 0;
    const char* q = name;
    auto state = scan_state::word_start;
    for (uint32_t off = first; off < 0x10000; off++) {
        const uint8_t c = rm_far_read8(seg, static_cast<uint16_t>(off));
        switch (state) {
        case scan_state::word_start:
            if (!c)
                return 0;
            if (rm_is_blank(c))
                break;
            position = static_cast<int>(off - first) + 1;
            state = scan_state::word_compare;
            q = name;
            [[fallthrough]];
        case scan_state::word_compare:
            if (!*q) {
                if (!c || rm_is_blank(c))
                    return position;
                state = scan_state::word_skip;
            } else if (!c) {
                return 0;
            } else if (c == static_cast<uint8_t>(*q)) {
                q++;
            } else if (rm_is_blank(c)) {
                state = scan_state::word_start;
            } else {
                state = scan_state::word_skip;
            }
            break;
        default:
            if (!c)
                return 0;
            if (rm_is_blank(c))
                state = scan_state::word_start;
            break;
        }
    }
    return 0;
}

// A line the program cannot reach (above 1 MiB) or no line at all counts as holding the word.
bool rm_cmdline_flag_present(const char* name)
{
    const uint32_t cmdline = rm_boot_params.hdr.cmd_line_ptr;
    return cmdline > 0xfffff || rm_cmdline_option_flag(cmdline, name) != 0;
}
