/* kernel_info: read by boot loaders through the setup header's kernel_info_offset. */
	.section .rodata.kernel_info, "a"
	.balign 4
	.globl kernel_info
kernel_info:
	.ascii "LToP"
	.long kernel_info_end - kernel_info	/* fixed part */
	.long kernel_info_end - kernel_info	/* total, no variable data */
	.long 0x80000009			/* highest setup_data type, with SETUP_INDIRECT */
kernel_info_end:

	.section .note.GNU-stack, "", @progbits
