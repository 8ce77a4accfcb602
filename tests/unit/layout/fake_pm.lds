/* Mirrors the shape of the image's own linker script: head, payload, code, data with the
   checksum word closing a 512-byte aligned file part, then zero-initialised memory. */
ENTRY(pm_entry32)
SECTIONS {
  . = 0;
  .head.text : { *(.head.text) }
  .payload : { *(.payload) }
  .text : { *(.text*) }
  .rodata : { *(.rodata*) }
  . = ALIGN(0x1000);
  _data_start = .;
  .data : {
    *(.data*)
    . = ALIGN(. + 4, 0x200) - 4;
    image_checksum_word = .;
    LONG(0)
  }
  _bss_start = .;
  .bss (NOLOAD) : { *(.bss*) }
  . = ALIGN(0x1000);
  _end = .;
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
