/* A minimal position-independent layout at address 0 for the checker's own test. */
SECTIONS
{
	. = 0;
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.got : { *(.got) *(.got.plt) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) *(COMMON) }
	/DISCARD/ : { *(.note.GNU-stack) *(.note.gnu.property) *(.comment) *(.eh_frame) }
}
