// Option lookups on the boot command line: one pass each, bounded to the 64 KiB window that starts
// at the line's 16-byte aligned address, with no copy of the line.
#include "lib/cmdline.h"

#include "include/boot_params.h"
#include "include/phys.h"
#include "lib/cmdline_scan.h"

namespace {

int scan_window(uint64_t cmdline, const char* name, cmdline_lookup lookup, char* buffer, int size)
{
    const auto* line = phys_ptr<const uint8_t>(cmdline);
    // Bytes the window allows from cmdline on.
    const auto limit = static_cast<uint32_t>((cmdline & ~uint64_t(0xf)) + CMDLINE_SCAN_WINDOW - cmdline);
    return cmdline_scan([line](uint32_t i) { return line[i]; }, limit, name, lookup, buffer, size);
}

} // namespace

uint64_t cmdline_address()
{
    const boot_params* bp = active_boot_params;
    return bp ? boot_params_cmd_line(*bp) : 0;
}

int scan_option_value(uint64_t cmdline, const char* name, char* buffer, int size)
{
    return cmdline ? scan_window(cmdline, name, cmdline_lookup::value, buffer, size) : -1;
}

int scan_option_flag(uint64_t cmdline, const char* name)
{
    return cmdline ? scan_window(cmdline, name, cmdline_lookup::flag, nullptr, 0) : -1;
}

int cmdline_option_value(const char* name, char* buffer, int size)
{
    return scan_option_value(cmdline_address(), name, buffer, size);
}

int cmdline_option_flag(const char* name) { return scan_option_flag(cmdline_address(), name); }
