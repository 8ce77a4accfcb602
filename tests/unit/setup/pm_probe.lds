OUTPUT_FORMAT("elf32-i386")
ENTRY(probe_entry)
SECTIONS
{
  . = DEFINED(PROBE_BASE) ? PROBE_BASE : 0x100000;
  .text : { *(.text.entry) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
