// Globals and routines the setup program's files share. Every routine and global is rm_-prefixed:
// the program shares no code with the protected-mode image.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "include/boot_params.h"
#include "image/setup/rm_platform.h"
#include "lib/cmdline_scan.h"

constexpr uint32_t RM_SETUP_SIGNATURE = 0x5a5aaa55;
constexpr uint32_t RM_SEGMENT_END = 0x5000; // end of the loaded sectors and start of the heap
constexpr uint32_t RM_STACK_RESERVE = 0x400;

struct rm_port_operations {
    uint8_t (*in8)(uint16_t port);
    void (*out8)(uint8_t value, uint16_t port);
    void (*out16)(uint16_t value, uint16_t port);
};

extern "C" {
extern boot_params rm_boot_params;
extern rm_port_operations rm_port_ops;
extern uint32_t rm_heap_next;
extern uint32_t rm_heap_end;
extern uint32_t rm_early_serial_port;

[[noreturn]] void rm_setup_main();
}

// Services (rm_io.cpp).
void rm_init_regs(rm_bios_regs* regs);
// A call that needs only AX and BX (the rest as rm_init_regs leaves it).
void rm_bios_ax(uint8_t intno, uint16_t ax, uint16_t bx, rm_bios_regs* out);
void rm_putchar(int c);
void rm_puts(const char* s);
void rm_io_delay();
inline uint8_t rm_inb(uint16_t port) { return rm_port_ops.in8(port); }
inline void rm_outb(uint8_t v, uint16_t port) { rm_port_ops.out8(v, port); }

// Small routines (rm_string.cpp).
void rm_memcpy(void* dst, const void* src, size_t n);
void rm_copy_from_segment(void* dst, uint16_t seg, uint16_t offset, size_t n);
void rm_copy_to_segment(uint16_t seg, uint16_t offset, const void* src, size_t n);
[[nodiscard]] int rm_memcmp(const void* a, const void* b, size_t n);
[[nodiscard]] int rm_strncmp(const char* a, const char* b, size_t n);
[[nodiscard]] size_t rm_strnlen(const char* s, size_t max);
[[nodiscard]] int rm_isxdigit(int c);
[[nodiscard]] uint64_t rm_strtoull(const char* text, const char** end, unsigned base);

// Heap (rm_main.cpp): n items of size bytes, aligned to align; the heap has room when rm_heap_free.
[[nodiscard]] void* rm_heap_alloc(uint32_t size, uint32_t n, uint32_t align);
[[nodiscard]] bool rm_heap_free(uint32_t bytes);

// Formatted output (rm_format.cpp).
char* rm_format_number(char* out, uint32_t value, int base, int width, int precision, int flags);
int rm_vformat(char* buf, const char* fmt, va_list args);
int rm_format(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int rm_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends a fatal stop, whose message the caller printed framed by blank lines as the image's are.
[[noreturn]] void rm_halted();

// Command line and console (rm_cmdline.cpp, rm_serial.cpp).
// Both lookups run the one state machine of lib/cmdline_scan.h over the line's real-mode window.
[[nodiscard]] int rm_cmdline_scan(uint32_t cmdline, const char* name, cmdline_lookup lookup, char* buf, int size);
[[nodiscard]] inline int rm_cmdline_option_value(uint32_t cmdline, const char* name, char* buf, int size)
{
    return rm_cmdline_scan(cmdline, name, cmdline_lookup::value, buf, size);
}
[[nodiscard]] inline int rm_cmdline_option_flag(uint32_t cmdline, const char* name)
{
    return rm_cmdline_scan(cmdline, name, cmdline_lookup::flag, nullptr, 0);
}
[[nodiscard]] bool rm_cmdline_flag_present(const char* name);
void rm_early_serial_setup();
void rm_serial_port_init(int port, int baud);
void rm_indexed_reg_write(uint8_t index, uint8_t value);

// CPU check (rm_cpu.cpp).
constexpr int RM_NCAPINTS = 22;
struct rm_cpu_features {
    char vendor[12];
    int32_t level;
    int32_t family;
    int32_t model;
    uint32_t flags[RM_NCAPINTS];
};
extern rm_cpu_features rm_cpu_state;
extern uint8_t rm_cpu_probed; // the probe runs once
extern uint32_t rm_missing_features[RM_NCAPINTS];
void rm_read_cpu_features();
[[nodiscard]] uint32_t rm_compute_missing();
[[nodiscard]] int rm_cpu_check(int* level, int* required, const uint32_t** missing);
[[nodiscard]] int rm_cpu_validate();
[[nodiscard]] bool rm_cpuid_present();

// Firmware queries (rm_memory.cpp).
void rm_tell_bios_long_mode();
// Returns the KiB of memory from 16 MiB on that E801h, else 88h, reports (~0 when neither tells).
uint32_t rm_probe_memory_map();
// Stops with a message when the place the 32-bit entry works in holds the loader's data or is not
// RAM (by the e820 map, else by above16_k).
void rm_check_run_area(uint32_t above16_k);
void rm_keyboard_setup();
void rm_query_ist();

// Video (rm_video.cpp).
void rm_video_setup();

// Protected-mode switch and A20 (rm_a20.cpp, rm_pm.cpp).
[[nodiscard]] int rm_a20_probe(int tries);
[[nodiscard]] int rm_kbc_drain();
[[nodiscard]] int rm_a20_enable();
[[noreturn]] void rm_enter_pm();
