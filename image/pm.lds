/*
 * Protected-mode part of the image, linked at address 0 (its first byte, _head, is the 32-bit entry).
 * The code never uses an absolute address; the image moves itself at run time.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(pm_entry64)

SECTIONS
{
	. = 0;
	.head.text : {
		KEEP(*(.head.text))
	}
	/* The compressed kernel directly after the entries. */
	.payload : {
		KEEP(*(.payload))
	}
	.text : {
		_text = .;
		*(.text .text.*)
		_etext = .;
	}
	.rodata : {
		*(.rodata .rodata.*)
		KEEP(*(.rodata.kernel_info))
		KEEP(*(.rodata.build_constants))
	}
	/* Must stay empty: the image is linked without a GOT or dynamic relocations. */
	.got : {
		*(.got) *(.got.plt) *(.igot.plt) *(.iplt)
	}
	.rela.dyn : {
		*(.rela.*)
	}

	/* PE section alignment: the data section starts on its own page. */
	. = ALIGN(0x1000);
	.data : {
		_data_start = .;
		*(.data .data.*)
		/* The file part ends 0x200-aligned; its last four bytes hold the checksum word. */
		. = ALIGN(. + 4, 0x200) - 4;
		image_checksum_word = .;
		LONG(0)
		_edata = .;
	}

	/* Zero-initialised data, cleared by the moved copy: the boot stack first. */
	.bss (NOLOAD) : {
		_bss = .;
		_bss_start = .;
		KEEP(*(.bss.boot_stack))
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		_ebss = .;
	}

	/* Page-table area: never cleared, the 32-bit entry's tables are live in its first pages. */
	. = ALIGN(0x1000);
	.pgtable (NOLOAD) : {
		pt_pool_area = .;
		. += 0x20000;
		final_top_table = .;
		. += 0x1000;
	}
	_end = .;

	/DISCARD/ : {
		*(.note.GNU-stack) *(.note.gnu.property) *(.comment) *(.eh_frame) *(.eh_frame_hdr)
	}
}

ASSERT(pm_entry32 == 0, "the 32-bit entry must be the first byte")
ASSERT(pm_entry64 == 0x200, "the 64-bit entry must lie 0x200 bytes after the 32-bit entry")
ASSERT(boot_stack == _bss, "the boot stack must begin the zero-initialised data")
ASSERT(SIZEOF(.got) == 0, "the image must not need a GOT")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must not need dynamic relocations")
ASSERT((_end & 0xfff) == 0, "the image end must be page-aligned")
