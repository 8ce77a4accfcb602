/*
 * Exception entry stubs of the boot IDT. Each completes a pt_regs frame on the interrupted stack,
 * calls handler(frame, error code) and returns through the (possibly rewritten) frame. DF is
 * cleared for the compiled handler (the entry code's backwards copy runs with it set); the
 * interrupt return restores the interrupted flags.
 */
#define PT_REGS_ORIG_AX 120

.macro BOOT_STUB name, handler, push_error_code
	.globl \name
	.type \name, @function
\name:
	.if \push_error_code
	pushq $0
	.endif
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	cld
	movq %rsp, %rdi
	movq PT_REGS_ORIG_AX(%rsp), %rsi
	call \handler
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp
	iretq
	.size \name, . - \name
.endm

	.text
	.code64
	BOOT_STUB boot_pf_stub, boot_pf_handler, 0
	BOOT_STUB boot_nmi_stub, boot_nmi_handler, 1
	BOOT_STUB boot_vc_stub_early, boot_vc_handler_early, 0
	BOOT_STUB boot_vc_stub, boot_vc_handler, 0

	.section .note.GNU-stack, "", @progbits
