// A fuzz target that fails on any input of two bytes or more: it crashes on such a seed during
// libFuzzer's start-up, or on one of the first mutations right after it (the start-up itself runs
// a one-byte input when there are no seeds). Used by run_all's check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t size)
{
    if (size >= 2)
        abort();
    return 0;
}
