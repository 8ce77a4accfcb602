// Shared declarations of the test kernel: serial report, checks, page tables, report sections.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "testkernel/tk_layout.h"

#define TK_HIDDEN __attribute__((visibility("hidden")))

// Linker and assembly symbols (addresses taken RIP-relative: valid at any placement).
extern "C" {
TK_HIDDEN extern char _text[], _etext[], _end[], __bss_start[], __bss_end[];
TK_HIDDEN extern char tk_marker[], tk_page_pool[], tk_stack_top[];
TK_HIDDEN extern uint64_t tk_field_abs64, tk_field_high_entry, tk_field_abs_fixed;
TK_HIDDEN extern uint32_t tk_field_abs32s, tk_field_inverse, tk_field_inverse_sym, tk_field_inverse_zero,
    tk_field_pcrel;
TK_HIDDEN extern const uint8_t tk_bulk_start[], tk_bulk_end[];
TK_HIDDEN extern const uint32_t tk_bulk_kind;
TK_HIDDEN uint64_t tk_code_abs64();
TK_HIDDEN uint64_t tk_code_abs32s();
[[noreturn]] TK_HIDDEN void tk_call_on(uint64_t target, uint64_t arg, uint64_t stack);
[[noreturn]] TK_HIDDEN void tk_main_low(uint64_t boot_params, uint64_t rflags);
[[noreturn]] TK_HIDDEN void tk_main_high(uint64_t state);
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);
}

enum tk_bulk_kinds : uint32_t {
    TK_BULK_NONE = 0,
    TK_BULK_ZERO = 1,
    TK_BULK_RANDOM = 2,
    TK_BULK_MIXED = 3,
    TK_BULK_BSS = 4,
    TK_BULK_CODE = 5
};

// The processor state the kernel was entered with, and what it observed of its placement.
struct tk_state {
    uint64_t boot_params, rflags, cr0, cr3, cr4, efer;
    uint16_t cs, tr;
    uint32_t paging_levels;
    uint64_t phys_base, virt_base;
    int64_t phys_delta, virt_delta;
};

// Serial report on COM1.
uint32_t tk_serial_divisor();
void tk_serial_init();
void tk_put(const char* s);
void tk_put_char(char c);
void tk_put_hex(uint64_t v);
void tk_put_dec(uint64_t v);
void tk_key_hex(const char* key, uint64_t v);
void tk_key_dec(const char* key, uint64_t v);
void tk_key_str(const char* key, const char* v);
void tk_key_begin(const char* key);               // "TK key=" (value and end of line follow)
void tk_key_indexed(const char* key, uint32_t i); // "TK key.i="
void tk_line_end();
void tk_put_escaped(const uint8_t* s, size_t max);

// Checks: the first failure names the reason of the final FAIL line.
void tk_check(bool ok, const char* what);
[[noreturn]] void tk_finish();

// Port I/O and control registers.
static inline void tk_outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline uint8_t tk_inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void tk_outl(uint16_t port, uint32_t v) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

// Page tables of the kernel's own: identity map of low memory plus the high kernel mapping.
[[nodiscard]] bool tk_paging_build(const tk_state& st, uint64_t identity_end, uint64_t& top_table);
void tk_paging_load(uint64_t top_table);

// Report sections.
void tk_report_boot_params(uint8_t* bp);
void tk_report_devices(const uint8_t* bp);
void tk_report_efi(const uint8_t* bp);
void tk_report_efi_tables(const uint8_t* bp, const uint8_t* systab);
void tk_report_bulk();
void tk_report_low_pattern();
uint64_t tk_identity_end(const uint8_t* bp);
// A setup_data node whose header lies inside that map (the loader may link one that does not).
bool tk_node_mapped(const uint8_t* bp, uint64_t node);

// Little-endian reads from the boot-parameter page and other loader data.
static inline uint8_t rd8(const uint8_t* p, size_t o) { return p[o]; }
static inline uint16_t rd16(const uint8_t* p, size_t o) { return uint16_t(p[o] | p[o + 1] << 8); }
static inline uint32_t rd32(const uint8_t* p, size_t o) { return rd16(p, o) | uint32_t(rd16(p, o + 2)) << 16; }
static inline uint64_t rd64(const uint8_t* p, size_t o) { return rd32(p, o) | uint64_t(rd32(p, o + 4)) << 32; }
static inline const uint8_t* phys_ptr(uint64_t a) { return reinterpret_cast<const uint8_t*>(a); }
