// A stand-in protected-mode part for booting the setup program alone: it checks the state the
// setup program hands over and reports the boot-parameter page on COM1, then leaves QEMU.
#include <stdint.h>

#include "include/boot_params.h"

// The registers are saved before anything else, because the stack switch replaces ESP and compiled
// code may overwrite the others. ESI is not among the saved values: it carries the page address
// and is pushed as the argument of probe_main. If probe_main returns, the loop halts again after
// any wake-up.
asm(R"(
  .section .text.entry, "ax"
  .globl probe_entry
probe_entry:
  movl %eax, probe_eax
  movl %esp, probe_esp
  movl %ebx, probe_gprs
  movl %ecx, probe_gprs + 4
  movl %edx, probe_gprs + 8
  movl %ebp, probe_gprs + 12
  movl %edi, probe_gprs + 16
  movw %cs, probe_segs
  movw %ds, probe_segs + 2
  movw %ss, probe_segs + 4
  str probe_segs + 6
  movl $probe_stack_top, %esp
  pushl %esi
  call probe_main
1:hlt
  jmp 1b
)");

extern "C" {
// C linkage keeps these names unmangled, as the assembly above refers to them directly. The five
// registers are stored in the order EBX, ECX, EDX, EBP, EDI.
uint32_t probe_eax, probe_esp, probe_gprs[5];
// Selectors in the order CS, DS, SS, TR, which probe_main relies on when it prints them.
uint16_t probe_segs[4];
alignas(16) uint8_t probe_stack[8192];
extern uint8_t probe_stack_top[];
}
// The stack grows down, so its starting address is the one just past the array.
asm(".globl probe_stack_top\n.set probe_stack_top, probe_stack + 8192");

static inline void outb(uint8_t v, uint16_t port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static void putc(char c)
{
    // Bit 0x20 of the line status register says the transmitter can take a byte. The wait is
    // bounded, so a port that never becomes ready delays the output but cannot hang the probe; the
    // byte is then written anyway.
    for (int i = 0; i < 100000 && !(inb(0x3fd) & 0x20); i++) {
    }
    outb(static_cast<uint8_t>(c), 0x3f8);
}
static void puts(const char* s)
{
    while (*s)
        putc(*s++);
}
static void hex(uint64_t v, int digits)
{
    // Prints exactly the requested number of digits, highest first. Higher digits of a larger
    // value are dropped: 0x123 with two digits prints as 23.
    for (int i = digits - 1; i >= 0; i--)
        putc("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
}
static void field(const char* name, uint64_t v, int digits)
{
    puts(" ");
    puts(name);
    puts("=");
    hex(v, digits);
}

// Each group of output starts on a new line with PROBE, followed by name=value fields in
// hexadecimal without a 0x prefix.
extern "C" void probe_main(const boot_params* bp)
{
    puts("\nPROBE entered");
    field("esi", reinterpret_cast<uintptr_t>(bp), 8);
    field("eax", probe_eax, 8);
    field("esp", probe_esp, 8);
    // ORing the five registers gives one field that is zero exactly when all of them were zero on
    // entry.
    uint32_t zero = 0;
    for (uint32_t r : probe_gprs)
        zero |= r;
    field("gprs", zero, 8);
    field("cs", probe_segs[0], 4);
    field("ds", probe_segs[1], 4);
    field("ss", probe_segs[2], 4);
    field("tr", probe_segs[3], 4);
    uint32_t eflags;
    // The flags are read here and not at entry. Nothing in between changes the interrupt flag, so
    // bit 9 still has the value handed over.
    asm volatile("pushfl; popl %0" : "=r"(eflags));
    field("if", (eflags >> 9) & 1, 1);
    // Ports 0x21 and 0xa1 read the mask registers of the two interrupt controllers; a set bit is a
    // masked line.
    field("pic1", inb(0x21), 2);
    field("pic2", inb(0xa1), 2);
    puts("\nPROBE hdr");
    field("code32_start", bp->hdr.code32_start, 8);
    field("loadflags", bp->hdr.loadflags, 2);
    field("vid_mode", bp->hdr.vid_mode, 4);
    field("version", bp->hdr.version, 4);
    field("ramdisk_image", bp->hdr.ramdisk_image, 8);
    field("ramdisk_size", bp->hdr.ramdisk_size, 8);
    puts("\nPROBE mem");
    field("alt_mem_k", bp->alt_mem_k, 8);
    field("ext_mem_k", bp->screen_info.ext_mem_k, 4);
    field("kbd_status", bp->kbd_status, 2);
    puts("\nPROBE screen");
    field("cols", bp->screen_info.orig_video_cols, 2);
    field("lines", bp->screen_info.orig_video_lines, 2);
    field("mode", bp->screen_info.orig_video_mode, 2);
    field("points", bp->screen_info.orig_video_points, 4);
    field("isvga", bp->screen_info.orig_video_isVGA, 2);
    field("vid_mode", bp->hdr.vid_mode, 4);
    puts("\nPROBE lfb");
    field("width", bp->screen_info.lfb_width, 4);
    field("height", bp->screen_info.lfb_height, 4);
    field("depth", bp->screen_info.lfb_depth, 4);
    field("linelength", bp->screen_info.lfb_linelength, 4);
    field("base", bp->screen_info.lfb_base, 8);
    field("size", bp->screen_info.lfb_size, 8);
    // Packs eight bytes into 16 digits, size before position, for red, green, blue and reserved.
    // Sizes of 8 at positions 16, 8, 0 and 24 print as 0810080808000818. The casts come first
    // because a shift by 32 or more needs a 64-bit operand.
    field("masks",
          static_cast<uint64_t>(bp->screen_info.red_size) << 56 | static_cast<uint64_t>(bp->screen_info.red_pos) << 48 |
              static_cast<uint64_t>(bp->screen_info.green_size) << 40 |
              static_cast<uint64_t>(bp->screen_info.green_pos) << 32 |
              static_cast<uint64_t>(bp->screen_info.blue_size) << 24 |
              static_cast<uint64_t>(bp->screen_info.blue_pos) << 16 |
              static_cast<uint64_t>(bp->screen_info.rsvd_size) << 8 | bp->screen_info.rsvd_pos,
          16);
    puts("\nPROBE cmdline=");
    const char* cmdline = reinterpret_cast<const char*>(static_cast<uintptr_t>(bp->hdr.cmd_line_ptr));
    // A null pointer prints an empty line, and a line without a terminator ends after 2048 bytes.
    if (cmdline)
        for (int i = 0; i < 2048 && cmdline[i]; i++)
            putc(cmdline[i]);
    puts("\nPROBE initrd_sum=");
    uint32_t sum = 0;
    const uint8_t* initrd = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(bp->hdr.ramdisk_image));
    // The sum wraps at 32 bits and depends on byte order: bytes 1, 2 give 33, bytes 2, 1 give 63.
    // With size zero nothing is read and the sum is 0.
    for (uint32_t i = 0; i < bp->hdr.ramdisk_size; i++)
        sum = sum * 31 + initrd[i];
    hex(sum, 8);
    puts("\nPROBE e820 entries=");
    hex(bp->e820_entries, 2);
    // The raw count has already been printed; the loop is also bounded by the table's capacity.
    for (int i = 0; i < bp->e820_entries && i < static_cast<int>(E820_MAX_ENTRIES_ZEROPAGE); i++) {
        puts("\nPROBE e820");
        field("addr", bp->e820_table[i].addr, 16);
        field("size", bp->e820_table[i].size, 16);
        field("type", bp->e820_table[i].type, 1);
    }
    // Printed before the command line is searched, so the end marker appears whether the machine
    // stays or exits.
    puts("\nPROBE DONE\n");
    // "probe.stay" keeps the machine (and its screen) for the harness to look at.
    for (int i = 0; cmdline && i < 2048 && cmdline[i]; i++)
        if (!__builtin_memcmp(cmdline + i, "probe.stay", 10))
            return;
    // The device exits with the written value doubled plus one, so 0x10 becomes 0x21. Without the
    // device, execution returns to the halt loop.
    outb(0x10, 0xf4); // isa-debug-exit: QEMU exits with status 0x21
}
