/*
 * boot_warn copies each text into one shared list, built on first use, which messages exposes and
 * clear empties.
 */
#include "tests/unit/lib/warn_recorder.h"

namespace warn_recorder {
namespace {
std::vector<std::string>& log()
{
    static std::vector<std::string> l;
    return l;
}
} // namespace
void clear() { log().clear(); }
const std::vector<std::string>& messages() { return log(); }
} // namespace warn_recorder

void boot_warn(const char* text) { warn_recorder::log().emplace_back(text); }
