// The decompressor's fatal stop for the fuzz targets of the SEV and memory-acceptance code, and the
// reset of that code's state between inputs.
#include "tests/fuzz/common/coco_doubles.h"

#include "decompressor/fatal.h"
#include "include/cpu.h"
#include "tests/fakes/hv/sev_start.h"

namespace coco_doubles {

record& seen()
{
    static record r;
    return r;
}

void reset_all()
{
    sev_start_of_boot();
    seen() = record{};
}

} // namespace coco_doubles

using coco_doubles::seen;

void boot_warn(const char*) {}

void boot_fatal(const char*)
{
    seen().fatal_stops++;
    cpu_halt_forever();
}

void boot_fatal_format(const char*, ...)
{
    seen().fatal_stops++;
    cpu_halt_forever();
}
