// Multiboot (v1) entry of the test loader and the two ways it leaves: into the image's 32-bit entry
// (protected mode, paging off) or, after switching to long mode on the loader's own identity
// tables, into its 64-bit entry.
	.set MB_MAGIC, 0x1badb002
	.set MB_FLAGS, 0x00000003          // modules page-aligned, memory information wanted
	.section .multiboot, "a"
	.balign 4
	.long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

	.text
	.code32
	.globl _start
_start:
	cli
	cld
	mov $loader_stack_top, %esp
	push %ebx                          // multiboot information
	push %eax                          // multiboot magic
	call loader_main
1:	hlt
	jmp 1b

// void enter32(uint32_t entry, uint32_t page): jump with ESI = page, CS 0x10, data 0x18.
	.globl enter32
enter32:
	mov 4(%esp), %eax
	mov 8(%esp), %esi
	call flat_segments
	xor %ebx, %ebx
	xor %edi, %edi
	xor %ebp, %ebp
	jmp *%eax

// The loader's own GDT with CS 0x10 and every data segment 0x18; preserves the general registers.
flat_segments:
	lgdt loader_gdt_desc
	ljmp $0x10, $1f
1:	push %ecx
	mov $0x18, %ecx
	mov %ecx, %ds
	mov %ecx, %es
	mov %ecx, %ss
	mov %ecx, %fs
	mov %ecx, %gs
	pop %ecx
	ret

// void enter64(uint32_t entry, uint32_t page, uint32_t top_table, uint32_t cr4_bits)
	.globl enter64
enter64:
	mov 4(%esp), %edi
	mov 8(%esp), %esi
	mov 12(%esp), %eax
	mov 16(%esp), %ebx
	call flat_segments
	mov %eax, %cr3
	mov %cr4, %eax
	or $0x20, %eax                     // PAE
	or %ebx, %eax                      // LA57 when asked: only settable while paging is off
	mov %eax, %cr4
	mov $0xc0000080, %ecx
	rdmsr
	or $0x100, %eax                    // EFER.LME
	wrmsr
	mov %cr0, %eax
	or $0x80000001, %eax               // PG | PE
	mov %eax, %cr0
	ljmp $0x08, $2f
	.code64
2:	mov %edi, %edi
	mov %esi, %esi
	xor %eax, %eax
	mov %eax, %ds
	mov %eax, %es
	mov %eax, %ss
	jmp *%rdi

	.section .rodata
	.balign 8
loader_gdt:
	.quad 0
	.quad 0x00af9a000000ffff           // 0x08: 64-bit code
	.quad 0x00cf9a000000ffff           // 0x10: flat 32-bit code
	.quad 0x00cf92000000ffff           // 0x18: flat data
loader_gdt_end:
loader_gdt_desc:
	.word loader_gdt_end - loader_gdt - 1
	.long loader_gdt

	.bss
	.balign 16
	.skip 0x4000
loader_stack_top:
	.section .note.GNU-stack, "", @progbits
