// Extra data of the big variants (TK_BULK_KIND: 0 none, 1 zero, 2 and 3 TK_BULK_FILE's bytes, 4 zero
// bytes in .bss, 5 code-like bytes in .text).
#include "testkernel/tk_bulk_code.h"

	.section .rodata.tk_bulk_kind,"a",@progbits
	.balign 4
	.globl tk_bulk_kind
tk_bulk_kind:
	.long TK_BULK_KIND

#if TK_BULK_KIND == 4
	// In .bss: the kernel needs the memory, the image file does not carry it.
	.section .bss.tk_bulk,"aw",@nobits
#elif TK_BULK_KIND == 5
	.section .text.tk_bulk,"ax",@progbits
#else
	.section .tk_bulk,"a",@progbits
#endif
	.balign 4096
	.globl tk_bulk_start, tk_bulk_end
tk_bulk_start:
#if TK_BULK_KIND == 1 || TK_BULK_KIND == 4
	.zero TK_BULK_SIZE
#elif TK_BULK_KIND == 5
	// Periods of relocated fields (64-bit, 32-bit sign-extended, inverse 32-bit against an absolute
	// symbol) followed by the next bytes of the mixed stream: a relocation every ~170 bytes, like
	// kernel code.
	.set tk_bulk_offset, 0
	.rept TK_BULK_SIZE / TK_CODE_PERIOD
	.quad tk_bulk_start
	.reloc ., R_X86_64_32S, tk_bulk_start
	.long 0
	.reloc ., R_X86_64_PC32, tk_fixed_target_lds
	.long 0
	.incbin TK_BULK_FILE, tk_bulk_offset, TK_CODE_STREAM_BYTES
	.set tk_bulk_offset, tk_bulk_offset + TK_CODE_STREAM_BYTES
	.endr
#elif TK_BULK_KIND >= 2
	.incbin TK_BULK_FILE
#endif
tk_bulk_end:

	.section .note.GNU-stack,"",@progbits
