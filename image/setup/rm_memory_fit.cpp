// Whether the memory that E801h reports from 16 MiB on holds the place where the 32-bit entry will
// unpack the kernel, checked while this program still has a console: later, too little memory is a
// silent stop. (A place higher up and holes inside it are the extraction driver's to find.)
#include "image/setup/rm_setup.h"

void rm_check_memory_fit(uint32_t above16_k)
{
    // From 16 MiB on, where the 32-bit entry works at the least, the place takes init_size bytes.
    const uint32_t need = rm_boot_params.hdr.init_size;
    if (need >> 10 <= above16_k)
        return;
    rm_printf("\n\nNot enough memory: 0x%x bytes needed at 16 MiB\n\n -- System halted", need);
    rm_halt();
}
