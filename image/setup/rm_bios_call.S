// rm_bios_call(intno, in, out): gcc calls with calll; -mregparm=3 passes intno in AL, in in EDX and
// out in ECX, which the pushal below keeps at 20 and 24 bytes above its save area.
	.code16
	.text
	.globl rm_bios_call
rm_bios_call:
	cmpb	%al, 3f
	je	1f
	movb	%al, 3f
	jmp	1f				// the processor must not run the stale immediate
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	// Load the input record from a copy on the stack: general registers, GS, FS, ES, DS, flags.
	subl	$44, %esp
	movl	44+20(%esp), %esi
	movl	%esp, %edi
	movw	$11, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd				// int $n, n patched above
3:	.byte	0

	// Store what the BIOS left, in the record's layout.
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movl	44+24(%esp), %edi
	testl	%edi, %edi
	jz	4f
	movl	%esp, %esi
	movw	$11, %cx
	rep movsl
4:
	addl	$44, %esp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
