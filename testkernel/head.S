// Entry of the test kernel and the relocation fields it checks. The loader enters in 64-bit mode at
// the physical placement, identity-mapped, with RSI = boot-parameter page.

#include "testkernel/tk_layout.h"

// A target that does not move with the kernel: a PC-relative field pointing at it must be
// corrected by the inverse of the displacement.
	.globl tk_fixed_target
	.set tk_fixed_target, TK_FIXED_TARGET

	.section .text.head,"ax",@progbits
	.code64
	.globl tk_entry
tk_entry:
	leaq tk_stack_top(%rip), %rsp
	pushfq
	popq %rdx
	cli
	movq %rsi, %rdi
	movq %rdx, %rsi
	xorl %ebp, %ebp
	call tk_main_low
1:	hlt
	jmp 1b

	.text
// 64-bit absolute field inside the code (movabs immediate).
	.globl tk_code_abs64
tk_code_abs64:
	movabsq $tk_marker, %rax
	ret

// 32-bit sign-extended absolute field inside the code.
	.globl tk_code_abs32s
tk_code_abs32s:
	movq $tk_marker, %rax
	ret

// Jumps to a 64-bit address with a new stack pointer: rdi = target, rsi = argument, rdx = stack.
	.globl tk_call_on
tk_call_on:
	movq %rdx, %rsp
	xchgq %rdi, %rsi
	xorl %ebp, %ebp
	call *%rsi
2:	hlt
	jmp 2b

	.section .rodata.tk_marker,"a",@progbits
	.balign 16
	.globl tk_marker
tk_marker:
	.ascii "TK-MARKER-FIELD!"

	.section .data.tk_fields,"aw",@progbits
	.balign 8
	.globl tk_field_abs64, tk_field_abs32s, tk_field_inverse, tk_field_pcrel
	.globl tk_field_high_entry, tk_field_abs_fixed, tk_field_inverse_sym
tk_field_abs64:
	.quad tk_marker
tk_field_high_entry:
	.quad tk_main_high
// 64-bit field naming an absolute symbol: it must stay as linked.
tk_field_abs_fixed:
	.reloc ., R_X86_64_64, tk_fixed_target_lds
	.quad 0
// Inverse field against the named absolute symbol (the one below carries the target in its addend).
tk_field_inverse_sym:
	.reloc ., R_X86_64_PC32, tk_fixed_target_lds
	.long 0
tk_field_abs32s:
	.reloc ., R_X86_64_32S, tk_marker
	.long 0
tk_field_inverse:
	.long tk_fixed_target - .
tk_field_pcrel:
	.long tk_marker - .
// Inverse field whose target lies in a section linked at address 0.
	.globl tk_field_inverse_zero
tk_field_inverse_zero:
	.long tk_zero_target - .

	.section .tk_at_zero,"aw",@nobits
	.balign 16
	.zero TK_ZERO_TARGET
	.globl tk_zero_target
tk_zero_target:
	.zero 16

// Page tables and the stack live in initialised data: the loader has mapped everything it
// unpacked, but not necessarily the zero-initialised area beyond.
	.section .data.tk_pages,"aw",@progbits
	.balign 4096
	.globl tk_page_pool
tk_page_pool:
	.zero 4096 * TK_POOL_PAGES
tk_stack:
	.zero TK_STACK_SIZE
	.globl tk_stack_top
tk_stack_top:

	.section .note.tk,"a",@note
	.balign 4
	.long 3, 4, 1
	.asciz "TK"
	.balign 4
	.long 1

	.section .note.GNU-stack,"",@progbits
