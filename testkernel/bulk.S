// Extra data of the big variants (TK_BULK_KIND: 0 none, 1 zero, 2 and 3 TK_BULK_FILE's bytes, 4 zero
// bytes in .bss).
	.section .rodata.tk_bulk_kind,"a",@progbits
	.balign 4
	.globl tk_bulk_kind
tk_bulk_kind:
	.long TK_BULK_KIND

#if TK_BULK_KIND == 4
	// In .bss: the kernel needs the memory, the image file does not carry it.
	.section .bss.tk_bulk,"aw",@nobits
#else
	.section .tk_bulk,"a",@progbits
#endif
	.balign 4096
	.globl tk_bulk_start, tk_bulk_end
tk_bulk_start:
#if TK_BULK_KIND == 1 || TK_BULK_KIND == 4
	.zero TK_BULK_SIZE
#elif TK_BULK_KIND >= 2
	.incbin TK_BULK_FILE
#endif
tk_bulk_end:

	.section .note.GNU-stack,"",@progbits
