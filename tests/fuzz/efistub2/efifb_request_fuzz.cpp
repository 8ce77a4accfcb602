// libFuzzer target: arbitrary bytes as the text after video=efifb: on the command line. The parser
// must stay inside the text and leave a request of one of the known kinds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "efistub/efi_video.h"
#include "efistub/stub.h"

// lib's memory routines report misuse through the console, which this target does not link.
__attribute__((weak)) void boot_warn(const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The option parser hands over a zero-terminated word: a buffer of exactly that.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    efi_efifb_request = {};
    efi_parse_efifb_request(text.data());
    const efifb_request& r = efi_efifb_request;
    if (r.option > EFIFB_OPT_LIST)
        std::abort();
    if (r.option == EFIFB_OPT_RES && (r.pixel_format < -1 || r.pixel_format > 1 || (r.pixel_format >= 0 && r.depth)))
        std::abort();
    return 0;
}
