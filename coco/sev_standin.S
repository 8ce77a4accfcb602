/*
 * Stand-in entry-side SEV routines for a machine that is no confidential guest. Replaced together
 * with sev_standin.cpp by the confidential-computing support.
 */
	.text

/* Same bytes in 32-bit and 64-bit mode: no SEV, so no C-bit. */
	.globl sev_query_cbit
	.type sev_query_cbit, @function
sev_query_cbit:
	xorl %eax, %eax
	ret
	.size sev_query_cbit, . - sev_query_cbit

	.code32
/* The loader's IDT is not trusted: load ours, with no present gate (no #VC without SEV-ES). */
	.globl idt32_setup
	.type idt32_setup, @function
idt32_setup:
	call 1f
1:	popl %eax
	leal (idt32_table - 1b)(%eax), %ecx
	movl %ecx, (idt32_desc + 2 - 1b)(%eax)
	lidt (idt32_desc - 1b)(%eax)
	ret
	.size idt32_setup, . - idt32_setup

/* No encryption bit to prove. */
	.globl sev_check_cbit_32
	.type sev_check_cbit_32, @function
sev_check_cbit_32:
	ret
	.size sev_check_cbit_32, . - sev_check_cbit_32
	.code64

	.data
	.balign 8
	.globl idt32_table, idt32_desc
idt32_table:
	.fill 32, 8, 0
idt32_desc:
	.word 0xff
	.long 0

	.section .note.GNU-stack, "", @progbits
