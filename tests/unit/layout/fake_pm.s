# A stand-in protected-mode part with the symbols and sections the image layout reads.
	.section .head.text,"ax",@progbits
	.globl pm_entry32, pm_entry64
pm_entry32:
	hlt
	.org 0x200
pm_entry64:
	hlt
	.text
	.globl efi_image_entry, efi_handover_protocol_entry
efi_image_entry:
	ret
	.org 0x300
efi_handover_protocol_entry:
	ret
	.section .rodata.kernel_info,"a",@progbits
	.globl kernel_info
kernel_info:
	.ascii "LToP"
	.long 16, 16, 0x80000009
	.data
	.quad 0x1122334455667788
	.bss
	.skip 0x5000
	.section .note.GNU-stack,"",@progbits
