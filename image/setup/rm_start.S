// Entered from the loader's far jump to offset 0x200 of the setup segment, through the header's
// 2-byte jump; CS may still differ from DS here, so everything before the far return is relative.
	.code16
	.section .text.start, "ax"
	.globl rm_setup_start
rm_setup_start:
	movw	%ds, %ax
	movw	%ax, %es
	cld
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	// The loader's stack is elsewhere: put ours above the heap, or at the end of the sectors.
	movw	$0x5000, %dx
	testb	$0x80, 0x211			// loadflags: CAN_USE_HEAP
	jz	1f
	movw	0x224, %dx			// heap_end_ptr
1:	addw	$0x400, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$0x5a5aaa55, setup_signature
	jne	5f
	movw	$rm_zero_start, %di
	movw	$(0x5000 + 3), %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl
	calll	rm_setup_main
5:
	// Most of the program may be missing and the zeroed area is not cleared yet (the serial
	// port and the port table hold file bytes): say so through the BIOS teletype alone.
	movw	$rm_no_signature_message, %si
6:	lodsb
	testb	%al, %al
	jz	rm_halt
	cmpb	$'\n', %al
	jne	7f
	movb	$'\r', %al
	call	rm_start_teletype
	movb	$'\n', %al
7:	call	rm_start_teletype
	jmp	6b

rm_start_teletype:
	pushaw
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	popaw
	ret

	.globl rm_halt
rm_halt:
1:	hlt
	jmp	1b

rm_no_signature_message:
	.asciz	"\007No setup signature found...\n"

	.section .signature, "a"
	.globl setup_signature
setup_signature:
	.long	0x5a5aaa55
