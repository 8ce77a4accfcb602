/*
 * level_switch_trampoline: switches between 4- and 5-level paging, which needs paging (and so long
 * mode) off for a moment. Copied below 4 GiB before use; the u32 at trampoline_fixup_offset must then
 * be rebased by the copy's address. Called with the new top-level table in %rdi (below 4 GiB); returns
 * in 64-bit mode with CR3 = that table and CR4.LA57 inverted. No stack access while paging is off.
 * The fixed points 0x1d, 0x2f, 0x5f and 0x66 are part of the calling contract (see the .org checks).
 */
#define MSR_EFER 0xc0000080

	.text
	.balign 16
	.globl level_switch_trampoline
	.type level_switch_trampoline, @object
level_switch_trampoline:
	.code64
	pushq %r15
	pushq %r14
	pushq %r13
	pushq %r12
	pushq %rbp
	pushq %rbx
	movq %rsp, %rbx
	shrq $32, %rbx			/* upper half of the stack pointer */
	leaq .Lcompat(%rip), %rax
	pushq $0x08
	pushq %rax
	lretq

.Lreturn:
	.if .Lreturn - level_switch_trampoline - 0x1d
	.error "trampoline return path moved"
	.endif
	shlq $32, %rbx
	orq %rbx, %rsp
	popq %rbx
	popq %rbp
	popq %r12
	popq %r13
	popq %r14
	popq %r15
	ret

	.code32
.Lcompat:
	.if .Lcompat - level_switch_trampoline - 0x2f
	.error "trampoline 32-bit part moved"
	.endif
	movl %cr0, %eax
	btrl $31, %eax
	movl %eax, %cr0			/* paging and long mode off */
	movl %edi, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $8, %eax
	.byte 0x72, 0x02		/* jc over the wrmsr: LME already set (fixed size keeps the offsets) */
	wrmsr
	movl %cr4, %eax
	btcl $12, %eax
	movl %eax, %cr4
	movl %cr0, %eax
	btsl $31, %eax
	movl %eax, %cr0			/* long mode again, on the other depth */
.Lfarjump:
	.if .Lfarjump - level_switch_trampoline - 0x5f
	.error "trampoline far jump moved"
	.endif
	.byte 0xea			/* ljmpl $0x10, copy + 0x1d */
	.long .Lreturn - level_switch_trampoline
	.word 0x10
.Lend:
	.if .Lend - level_switch_trampoline - 0x66
	.error "trampoline size changed"
	.endif
	.globl trampoline_fixup_offset
trampoline_fixup_offset:
	.word .Lfarjump + 1 - level_switch_trampoline
	/* The setup copies 0xa0 bytes: code, fixup offset and zero fill. */
	.fill 0xa0 - (. - level_switch_trampoline), 1, 0
	.size level_switch_trampoline, . - level_switch_trampoline

	.section .note.GNU-stack, "", @progbits
