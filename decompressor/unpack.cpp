// unpack_payload: the stages of the unpack in their order; the heap is set up first because the
// UEFI road reaches here without the legacy driver having done it.
#include "decompressor/unpack.h"
#include "lib/boot_heap.h"

int64_t unpack_payload(const kernel_payload& payload, uint8_t* output, uint64_t virt_addr,
                       decompress_error_callback error) {
  if (!boot_heap_start) boot_heap_init();
  if (!gunzip_payload(payload, output, error)) return -1;
  uint64_t entry = place_elf_segments(output, payload.image_length);
  apply_relocations(output, payload.image_length, payload.bss_offset, int64_t(virt_addr - KERNEL_LINK_PHYS));
  return int64_t(entry - KERNEL_LINK_PHYS);
}
