#include "decompressor/loader_ranges.h"

#include "include/boot_params.h"
#include "include/phys.h"
#include "lib/cmdline.h"
#include "lib/string.h"

phys_range initrd_range(const boot_params& page)
{
    return {boot_params_ramdisk_image(page), boot_params_ramdisk_size(page)};
}

phys_range cmdline_range()
{
    const uint64_t cmdline = cmdline_address();
    if (!cmdline)
        return {0, 0};
    const char* line = static_cast<const char*>(phys_to_virt(cmdline));
    return {cmdline, strnlen(line, cmdline_range_max) + 1};
}

phys_range boot_params_range(const boot_params& page) { return {virt_to_phys(&page), sizeof(boot_params)}; }
