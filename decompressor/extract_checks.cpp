// The extraction driver's decisions that depend only on the page and the placement.
#include "decompressor/extract.h"
#include "decompressor/fatal.h"
#include "include/boot_params.h"
#include "lib/cmdline.h"

namespace {
constexpr uint64_t ALIGN_2M = 0x200000;
constexpr uint64_t KERNEL_MAPPING_SIZE = 0x40000000;
constexpr uint64_t DECOMPRESSOR_ADDRESS_LIMIT = 1ull << 46;
} // namespace

void vote_memory_encryption(boot_params& page)
{
    int on = cmdline_option_flag("mem_encrypt=on");
    int off = cmdline_option_flag("mem_encrypt=off");
    if (on > off)
        page.hdr.xloadflags |= XLF_MEM_ENCRYPTION;
}

void check_destination(uint64_t output, uint64_t virt_addr, uint64_t needed, uint64_t decompressor_address)
{
    if (output & (ALIGN_2M - 1))
        boot_fatal("Destination physical address inappropriately aligned");
    if (virt_addr & (ALIGN_2M - 1))
        boot_fatal("Destination virtual address inappropriately aligned");
    if (decompressor_address >= DECOMPRESSOR_ADDRESS_LIMIT)
        boot_fatal("Destination address too large");
    if (virt_addr + needed > KERNEL_MAPPING_SIZE)
        boot_fatal("Destination virtual address is beyond the kernel mapping area");
}
