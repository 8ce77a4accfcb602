// Whether the memory without a gap above 1 MiB (E801h) holds the place where the 32-bit entry will
// unpack the kernel, checked while this program still has a console: later, too little memory is a
// silent stop. (A place higher up and holes inside it are the extraction driver's to find.)
#include "image/setup/rm_setup.h"

void rm_check_memory_fit() {
  const uint32_t ram_k = rm_boot_params.alt_mem_k;
  const uint32_t need = rm_boot_params.hdr.init_size;
  // Below 15 MiB (or no answer) nothing is known about the memory above a gap at 16 MiB; from 16 MiB
  // on, where the 32-bit entry works at the least, the place takes init_size bytes.
  if (ram_k < 0x3c00 || need >> 10 <= ram_k - 0x3c00) return;
  rm_printf("\n\nNot enough memory: 0x%x bytes needed at 16 MiB\n\n -- System halted", need);
  rm_halt();
}
