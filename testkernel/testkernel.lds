/* Linked at virtual 0xffffffff81000000, physical 0x1000000; every loaded segment starts on a 2 MiB
   boundary so a loader may place the kernel at any 2 MiB-aligned address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRT = 0xffffffff81000000;
KERNEL_PHYS = 0x1000000;
ENTRY(tk_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  note PT_NOTE FLAGS(4);
}

SECTIONS {
  /* A section linked at address 0 and never loaded: PC-relative fields naming it are inverse fields. */
  .tk_at_zero 0 (NOLOAD) : { *(.tk_at_zero) } :NONE

  . = KERNEL_VIRT;
  _text = .;
  .text : AT(ADDR(.text) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.text.head)
    *(.text .text.*)
  } :text
  _etext = .;

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.rodata .rodata.*)
  } :rodata
  .notes : AT(ADDR(.notes) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.note.tk)
  } :rodata :note
  .tk_bulk : AT(ADDR(.tk_bulk) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.tk_bulk)
  } :rodata

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - KERNEL_VIRT + KERNEL_PHYS) {
    *(.data .data.*)
  } :data
  .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRT + KERNEL_PHYS) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(0x1000);
    __bss_end = .;
  } :data
  _end = .;

  /* Absolute symbol (the same as tk_fixed_target in head.S): fields naming it must not move. */
  tk_fixed_target_lds = 0x100000;

  /* The entry is given as a physical address: the unpack routine returns e_entry - 0x1000000. */
  tk_entry_phys = tk_entry - KERNEL_VIRT + KERNEL_PHYS;

  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.note.gnu.property) *(.eh_frame) }
}
