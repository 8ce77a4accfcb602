// The stub's machine seam inside the image.
#include "efistub/stub.h"
#include "include/cpu.h"
#include "lib/string.h"

extern "C" uint8_t _bss_start[], _end[];

void efi_enter_kernel(uint64_t entry, boot_params* params)
{
    asm volatile("jmp *%0" ::"r"(entry), "S"(params) : "memory");
    __builtin_unreachable();
}

void efi_halt_forever() { cpu_halt_forever(); }

void efi_run_level_switch(uint64_t code, uint64_t top_table) { reinterpret_cast<void (*)(uint64_t)>(code)(top_table); }

// The linker symbols' difference is the size in bytes; running it later wipes zero-initialised
// globals already in use.
void efi_clear_bss() { memset(_bss_start, 0, static_cast<size_t>(_end - _bss_start)); }
