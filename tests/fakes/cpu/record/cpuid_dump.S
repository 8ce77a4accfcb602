/* Multiboot kernel (QEMU -kernel) that prints "leaf subleaf eax ebx ecx edx" in hex on COM1 for
 * each entry of leaves, then leaves QEMU through the isa-debug-exit port 0xf4. */
	.text
	.align 4
	.long 0x1BADB002, 0, -(0x1BADB002)	/* multiboot header: magic, flags, checksum */
	.code32
	.globl _start
_start:
	mov $stack_top, %esp
	mov $leaves, %esi
1:	mov (%esi), %eax
	cmp $0xffffffff, %eax
	je done
	mov 4(%esi), %ecx
	mov %eax, %edi
	push %ecx
	call hex
	pop %ecx
	mov %ecx, %edi
	push %ecx
	call hex
	pop %ecx
	mov (%esi), %eax
	cpuid
	push %edx
	push %ecx
	push %ebx
	mov %eax, %edi
	call hex
	pop %edi
	call hex
	pop %edi
	call hex
	pop %edi
	call hex
	mov $'\n', %al
	call putc
	add $8, %esi
	jmp 1b
done:	mov $0xf4, %dx
	mov $0, %al
	out %al, %dx
	hlt
hex:	mov $8, %ecx
2:	rol $4, %edi
	mov %edi, %eax
	and $0xf, %eax
	mov digits(%eax), %al
	push %ecx
	call putc
	pop %ecx
	loop 2b
	mov $' ', %al
	call putc
	ret
putc:	mov $0x3f8, %dx
	out %al, %dx
	ret
	.data
digits:	.ascii "0123456789abcdef"
leaves:	.long 0,0, 1,0, 7,0, 0xd,0, 0x80000000,0, 0x80000001,0, 0x80000008,0, 0x8000000a,0, 0x8000001e,0, 0x8000001f,0, 0xffffffff,0
	.bss
	.space 4096
stack_top:
