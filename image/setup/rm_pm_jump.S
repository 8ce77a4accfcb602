// The switch itself: protected mode on, then a far jump into 32-bit code whose offset is made
// linear at run time, since the segment is known only then.
	.code16
	.text
	.globl rm_pm_jump
rm_pm_jump:
	// -mregparm=3: EAX = code32_start, EDX = linear address of the boot-parameter page
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f
	movw	$0x18, %cx
	movw	$0x20, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea			// ljmpl $0x10, $rm_pm_stub32 (+ segment base)
2:	.long	rm_pm_stub32
	.word	0x10

	.code32
rm_pm_stub32:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.code16
	.globl rm_far_call
rm_far_call:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	%eax				// the far pointer (EAX): offset low, segment high
	lcallw	*(%esp)
	addl	$4, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	retl
