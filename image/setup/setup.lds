/* The setup sectors: link addresses are offsets in the setup segment, which equal file offsets.
   Code and initialised data start right after the setup header; the zeroed area (cleared by the
   start routine) follows and ends by 0x5000. Linked with --gc-sections: what nothing reaches
   (the compiler's own memcpy and memset, when it calls neither) takes no room. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(rm_setup_start)
SECTIONS
{
  . = 0x26c;
  .text : {
    KEEP(*(.text.start))
    rm_early_end = .;
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .signature : { KEEP(*(.signature)) }
  rm_data_end = .;
  .bss (NOLOAD) : ALIGN(4) {
    rm_zero_start = .;
    *(.bss .bss.*) *(COMMON)
    rm_zero_end = .;
  }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
/* A loader that loaded too few sectors must still reach the start routine and its message:
   they lie in the first setup sector. */
ASSERT(rm_early_end <= 0x400, "setup: early code leaves the first setup sector")
ASSERT(rm_data_end <= 0x4000, "setup: code and data reach the .sbat text at 0x4000")
ASSERT(rm_zero_end <= 0x5000, "setup: zeroed area runs past 0x5000")
