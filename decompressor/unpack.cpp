// unpack_payload: the stages of the unpack in their order; the heap is set up first because the
// UEFI road reaches here without the legacy driver having done it.
#include "decompressor/unpack.h"
#include "lib/boot_heap.h"

int64_t unpack_payload(const kernel_payload& payload, uint8_t* output, uint64_t virt_addr,
                       decompress_error_callback error)
{
    if (!boot_heap_start)
        boot_heap_init();
    if (!gunzip_payload(payload, output, error))
        return -1;
    return unpack_inflated_image(payload, output, virt_addr, error);
}

int64_t unpack_inflated_image(const kernel_payload& payload, uint8_t* output, uint64_t virt_addr,
                              decompress_error_callback error)
{
    uint64_t entry = 0;
    if (!place_elf_segments(output, payload.image_length, error, entry))
        return -1;
    if (!entry_inside_text(entry, payload.text_size, error))
        return -1;
    if (!apply_relocations(output, payload.image_length, payload.bss_offset, int64_t(virt_addr - KERNEL_LINK_PHYS),
                           error))
        return -1;
    return int64_t(entry - KERNEL_LINK_PHYS);
}

bool entry_inside_text(uint64_t entry, uint64_t text_size, decompress_error_callback error)
{
    // Inside the code (at most the 1 GiB kernel mapping) the offset is small and non-negative, so -1
    // keeps meaning a reported failure.
    if (entry < KERNEL_LINK_PHYS || entry - KERNEL_LINK_PHYS >= text_size) {
        error("Kernel entry point lies outside the kernel's code");
        return false;
    }
    return true;
}
