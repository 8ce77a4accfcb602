/*
 * Entry code of the protected-mode part: the 32-bit entry at its first byte, the 64-bit entry 0x200
 * bytes later, and the code that runs in the moved copy. Everything is position independent: run-time
 * addresses come from call/pop (32-bit) or RIP-relative operands (64-bit); `sym - pm_entry32` in a
 * displacement assembles to a PC-relative field, that is the link-time offset of sym from _head.
 */
#include "image/asm_defs.h"

#define REL(sym) ((sym) - pm_entry32)

	.section .head.text, "ax"
	.code32
	.globl pm_entry32
	.globl _head
	.type pm_entry32, @function
pm_entry32:
_head:
	cld
	cli
	/* A one-word stack in the page's scratch field finds our own address. */
	leal (BP_SCRATCH + 4)(%esi), %esp
	call 1f
1:	popl %ebp
	subl $(1b - pm_entry32), %ebp		/* %ebp = L, run-time address of _head */

	/* The null descriptor doubles as the pseudo-descriptor: limit 0x2f, then the table address. */
	leal REL(decomp_gdt)(%ebp), %eax
	movl %eax, REL(decomp_gdt + 2)(%ebp)
	lgdt REL(decomp_gdt)(%ebp)

	movl $GDT_DATA, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	leal REL(boot_stack_top)(%ebp), %esp
	pushl $GDT_CODE32
	leal REL(2f)(%ebp), %eax
	pushl %eax
	lretl
2:
	/* %ebp (L) and %esi (page) survive the calls below; everything else is the callee's. */
	call idt32_setup
	call cpu_check_longmode
	testl %eax, %eax
	jnz .Lhalt32

	movl %cr4, %eax
	orl $CR4_PAE, %eax
	movl %eax, %cr4

	/* Encryption mask for the upper halves of the entries (%edx), from the C-bit position. */
	call sev_query_cbit
	xorl %edx, %edx
	testl %eax, %eax
	jz 3f
	cmpl $32, %eax
	jb .Lhalt32			/* a C-bit in the low half cannot be expressed here */
	leal -32(%eax), %ecx
	movl $1, %edx
	shll %cl, %edx
	movl $1, REL(sev_status_copy)(%ebp)
3:
	/* The first tables go into the loaded image's own pt_pool_area, so that nothing of the run area
	 * is written before the 64-bit code has checked it; the 64-bit entry then writes them again at
	 * the moved image's place. %edi = page 0, %edx = encryption mask of the upper halves. */
	leal REL(pt_pool_area)(%ebp), %edi
	xorl %eax, %eax
	movl $(ENTRY_PAGE_TABLES_SIZE / 4), %ecx
	rep stosl
	leal REL(pt_pool_area)(%ebp), %edi

	leal (0x1000 + ENTRY_TABLE_FLAGS)(%edi), %eax
	movl %eax, 0(%edi)
	movl %edx, 4(%edi)

	leal 0x1000(%edi), %ecx
	leal 0x1020(%edi), %ebx
	leal (0x2000 + ENTRY_TABLE_FLAGS)(%edi), %eax
5:	movl %eax, (%ecx)
	movl %edx, 4(%ecx)
	addl $8, %ecx
	addl $0x1000, %eax
	cmpl %ebx, %ecx
	jb 5b

	/* Page-directory entry j = j * 2 MiB | 0x183; the sum wraps right after the 2048th store. */
	leal 0x2000(%edi), %ecx
	movl $ENTRY_LARGE_PAGE_FLAGS, %eax
6:	movl %eax, (%ecx)
	movl %edx, 4(%ecx)
	addl $8, %ecx
	addl $0x200000, %eax
	jnc 6b

	movl %edi, %cr3

	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME_BIT, %eax
	wrmsr

	xorl %eax, %eax
	lldt %ax
	movl $GDT_TSS, %eax
	ltr %ax

	call sev_check_cbit_32

	/* Paging on: long mode becomes active; the far return lands in 64-bit code at pm_entry64. */
	pushl $GDT_CODE64
	leal 0x200(%ebp), %eax
	pushl %eax
	movl $CR0_LONG_MODE, %eax
	movl %eax, %cr0
	lretl

.Lhalt32:
	hlt
	jmp .Lhalt32
	.size pm_entry32, . - pm_entry32

	.org 0x200
	.code64
	.globl pm_entry64
	.type pm_entry64, @function
pm_entry64:
	cld
	cli
	xorl %eax, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs

	/* Callee-saved for the rest: %rbp = L, %r12 = page, %r13 = output address, %r14 = target T. */
	leaq _head(%rip), %rbp
	movq %rsi, %r12

	movl BP_KERNEL_ALIGNMENT(%r12), %eax
	leaq -1(%rax), %rcx
	leaq (%rbp, %rcx), %r13
	notq %rcx
	andq %rcx, %r13
	movl $MIN_OUTPUT_ADDRESS, %eax
	cmpq %rax, %r13
	cmovbq %rax, %r13

	movl BP_INIT_SIZE(%r12), %eax
	leaq _end(%rip), %rcx
	subq %rbp, %rcx
	subl %ecx, %eax			/* 32-bit difference, zero-extended */
	leaq (%r13, %rax), %r14

	/* The loaded image's own stack until the move: the run area is not written before it is checked. */
	leaq boot_stack_top(%rip), %rsp

	leaq decomp_gdt_desc(%rip), %rax
	addq %rax, 2(%rax)
	lgdt (%rax)
	pushq $GDT_CODE64
	leaq 1f(%rip), %rax
	pushq %rax
	lretq
1:
	call boot_idt_setup_early
	movq %r12, %rdi
	call sev_guest_init

	/* Stops unless the run area is free; moves the 32-bit entry's tables to the target's pool. */
	movq %r12, %rdi
	movq %r13, %rsi
	leaq pt_pool_area(%rip), %rdx
	movq %rdx, %rcx
	subq %rbp, %rcx
	addq %r14, %rcx
	call entry_check_before_move

	movq %cr4, %rax
	andl $CR4_KEEP_MASK, %eax
	movq %rax, %cr4

	movq %r12, %rdi
	leaq final_top_table(%rip), %rsi
	subq %rbp, %rsi
	addq %r14, %rsi
	call setup_paging_levels

	pushq $0
	popfq

	/* Copy [_head, _bss) to T from the highest quadword down: T lies above L and may overlap. */
	leaq _bss(%rip), %rcx
	subq %rbp, %rcx
	shrq $3, %rcx
	leaq -8(%rbp, %rcx, 8), %rsi
	leaq -8(%r14, %rcx, 8), %rdi
	std
	rep movsq
	cld

	leaq decomp_gdt_desc(%rip), %rax
	subq %rbp, %rax
	addq %r14, %rax
	leaq (decomp_gdt - decomp_gdt_desc)(%rax), %rdx
	movq %rdx, 2(%rax)
	lgdt (%rax)

	leaq pm_relocated64(%rip), %rax
	subq %rbp, %rax
	addq %r14, %rax
	jmp *%rax
	.size pm_entry64, . - pm_entry64

	.text
	.type pm_relocated64, @function
pm_relocated64:
	/* The copy's stack; then clear the zero-initialised data (stack included): nothing lives on it
	 * yet. The page-table area after it stays live. */
	leaq boot_stack_top(%rip), %rsp
	leaq _bss(%rip), %rdi
	leaq _ebss(%rip), %rcx
	subq %rdi, %rcx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq

	call boot_idt_setup
	movq %r12, %rdi
	call ident_maps_setup
	movq %r12, %rdi
	movq %r13, %rsi
	call prepare_and_unpack_kernel
	movq %r12, %rsi
	jmp *%rax
	.size pm_relocated64, . - pm_relocated64

	.data
	.balign 16
	.globl decomp_gdt_desc
decomp_gdt_desc:
	.word decomp_gdt_end - decomp_gdt - 1
	.quad decomp_gdt - decomp_gdt_desc
	.balign 16
	.globl decomp_gdt
decomp_gdt:
	.word decomp_gdt_end - decomp_gdt - 1	/* null: the 32-bit entry's pseudo-descriptor */
	.long 0
	.word 0
	.quad 0x00cf9a000000ffff		/* 0x08: flat 32-bit code */
	.quad 0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad 0x00cf92000000ffff		/* 0x18: flat data */
	.quad 0x0080890000000000		/* 0x20: 64-bit TSS, base 0, limit 0 */
	.quad 0
decomp_gdt_end:

	.section .bss.boot_stack, "aw", @nobits
	.balign 16
	.globl boot_stack, boot_stack_top
boot_stack:
	.skip BOOT_STACK_SIZE
boot_stack_top:

	.section .note.GNU-stack, "", @progbits
