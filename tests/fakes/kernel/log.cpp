// Kernel messages and dynamic debug.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "modules/kernel/printk.h"
#include "tests/fakes/kernel/internal.h"

namespace fk {
namespace {

// Formats kernel messages and keeps them in one list, under one mutex, until a test takes them.
// _printk and __dynamic_pr_debug format through vformat before kernel_log takes the mutex, so the
// lock is held just for the append.
std::mutex log_mutex;
std::vector<log_line> lines;

std::string vformat(const char* fmt, va_list ap)
{
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and ap stays fresh for the
    // second pass.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? n : 0, '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

} // namespace

void kernel_log(int level, const std::string& text)
{
    std::lock_guard g(log_mutex);
    lines.push_back({level, text});
}

std::vector<log_line> log_take()
{
    std::lock_guard g(log_mutex);
    return std::exchange(lines, {});
}

void log_clear() { log_take(); }

} // namespace fk

extern "C" int _printk(const char* fmt, ...)
{
    int level = 4; // the default message level
    // A \001 byte, the digit 3 and then "full" give level 3 and the text "full"; without such a
    // prefix the text is kept whole.
    if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string text = fk::vformat(fmt, ap);
    va_end(ap);
    fk::kernel_log(level, text);
    return static_cast<int>(text.size());
}

extern "C" void __dynamic_pr_debug(struct _ddebug*, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = fk::vformat(fmt, ap);
    va_end(ap);
    fk::kernel_log(7, text);
}
