// Whether the memory without a gap above 1 MiB (E801h) holds the place where the 32-bit entry will
// unpack the kernel, checked while this program still has a console: later, too little memory is a
// silent stop. (Holes inside the place are the extraction driver's to find.)
#include "image/setup/rm_setup.h"

void rm_check_memory_fit() {
  const setup_header& hdr = rm_boot_params.hdr;
  const uint32_t ram_k = rm_boot_params.alt_mem_k;
  // No answer, or a gap below 16 MiB: nothing is known about the memory above it.
  if (ram_k < 0x3c00) return;
  // The output address as the 32-bit entry computes it: the load address aligned, at least 16 MiB.
  const uint32_t mask = hdr.kernel_alignment - 1;
  uint32_t output = (hdr.code32_start + mask) & ~mask;
  if (output < 0x1000000) output = 0x1000000;
  // In KiB: the place's last byte lies below the end of that memory.
  if ((output + hdr.init_size - 1) >> 10 < ram_k + 0x400) return;
  rm_printf("\n\nNot enough memory: kernel needs 0x%x bytes at 0x%x\n\n -- System halted", hdr.init_size, output);
  rm_halt();
}
