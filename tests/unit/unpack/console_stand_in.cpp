// The console's fatal-error and warning routines as the unpack tests need them: the message is
// recorded and the halt goes through the CPU seam, whose fake returns to the test.
#include <string>

#include "include/cpu.h"
#include "tests/unit/unpack/unpack_support.h"

void boot_fatal(const char* text) {
  last_fatal = text;
  cpu_halt_forever();
}

void boot_warn(const char* text) { reported.emplace_back(std::string("warn: ") + text); }
