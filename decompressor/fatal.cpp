/*
 * Prints warnings and fatal messages on the console; the fatal calls then halt the processor for
 * good. With no console configured the halt is silent.
 */
#include "decompressor/fatal.h"

#include <stdarg.h>

#include "decompressor/console.h"
#include "include/cpu.h"
#include "lib/fmt.h"
#include "lib/string.h"

namespace {

char fatal_format_buffer[1024];

} // namespace

void boot_warn(const char* text)
{
    console_put_string("\n\n");
    console_put_string(text);
    console_put_string("\n\n");
}

void boot_fatal(const char* text)
{
    boot_warn(text);
    console_put_string(" -- System halted");
    // A wake-up by an interrupt or NMI only leads to the next halt.
    cpu_halt_forever();
}

void boot_fatal_format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    (void)fmt_vformat(fatal_format_buffer, sizeof(fatal_format_buffer), format, args);
    va_end(args);
    const uint64_t len = strnlen(fatal_format_buffer, sizeof(fatal_format_buffer));
    // boot_warn adds its own line breaks, so one trailing newline is dropped. Testing len first
    // protects the index when the text is empty.
    if (len > 0 && fatal_format_buffer[len - 1] == '\n')
        fatal_format_buffer[len - 1] = '\0';
    boot_fatal(fatal_format_buffer);
}
