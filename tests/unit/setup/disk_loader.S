// A boot sector that loads the image's setup sectors to 9000:0000 and the probe to 2000:0000
// from the disk, then enters the setup program with SS different from DS: the one road where the
// setup program builds its stack from the header.
	.code16
	.text
	.globl _start
_start:
	cli
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %ss
	movw	$0x7c00, %sp
	sti
	movw	$setup_dap, %si
	movb	$0x42, %ah
	int	$0x13
	jc	fail
	movw	$probe_dap, %si
	movb	$0x42, %ah
	int	$0x13
	jc	fail
	cli
	movw	$0x7000, %ax			// a stack segment of the loader's own
	movw	%ax, %ss
	movw	$0x1234, %sp
	movw	$0x9000, %ax
	movw	%ax, %ds
	movw	%ax, %es
	sti
	ljmp	$0x9020, $0
fail:
	hlt
	jmp	fail

	.balign 4
setup_dap:
	.byte	16, 0
	.word	40				// the boot sector and 39 setup sectors of the image
	.word	0, 0x9000
	.quad	1
probe_dap:
	.byte	16, 0
	.word	64				// room for a probe of up to 32 KiB
	.word	0, 0x2000
	.quad	41
