// Command-line lookups over the real-mode window of the line: the segment (address >> 4) from
// offset (address & 0xf) up to 0xffff, or the terminator.
#include "image/setup/rm_setup.h"

namespace {
struct rm_line_reader {
    uint16_t seg, first;
    uint8_t operator()(uint32_t i) const { return rm_far_read8(seg, static_cast<uint16_t>(first + i)); }
};
} // namespace

int rm_cmdline_scan(uint32_t cmdline, const char* name, cmdline_lookup lookup, char* buf, int size)
{
    if (!cmdline)
        return -1;
    const rm_line_reader read = {static_cast<uint16_t>(cmdline >> 4), static_cast<uint16_t>(cmdline & 0xf)};
    return cmdline_scan(read, 0x10000u - read.first, name, lookup, buf, size);
}

// A line the program cannot reach (above 1 MiB) or no line at all counts as holding the word.
bool rm_cmdline_flag_present(const char* name)
{
    const uint32_t cmdline = rm_boot_params.hdr.cmd_line_ptr;
    return cmdline > 0xfffff || rm_cmdline_option_flag(cmdline, name) != 0;
}
