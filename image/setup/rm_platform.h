// The setup program's one way to the machine: BIOS interrupts, I/O ports, memory outside its own
// segment and the few processor instructions it needs. The image gets the real instructions; the
// host tests link the scripted BIOS and machine of tests/fakes/bios instead.
#pragma once
#include <stdint.h>

// Register image of one BIOS call, in the order the call layer loads and stores it.
struct rm_bios_regs {
    union {
        uint32_t edi;
        uint16_t di;
    };
    union {
        uint32_t esi;
        uint16_t si;
    };
    union {
        uint32_t ebp;
        uint16_t bp;
    };
    uint32_t esp;
    union {
        uint32_t ebx;
        uint16_t bx;
        struct {
            uint8_t bl, bh;
        };
    };
    union {
        uint32_t edx;
        uint16_t dx;
        struct {
            uint8_t dl, dh;
        };
    };
    union {
        uint32_t ecx;
        uint16_t cx;
        struct {
            uint8_t cl, ch;
        };
    };
    union {
        uint32_t eax;
        uint16_t ax;
        struct {
            uint8_t al, ah;
        };
    };
    uint16_t gs, fs, es, ds;
    uint32_t eflags;
};
static_assert(sizeof(rm_bios_regs) == 44);

constexpr uint32_t X86_EFLAGS_CF = 1u << 0;
constexpr uint32_t X86_EFLAGS_ZF = 1u << 6;
constexpr uint32_t X86_EFLAGS_AC = 1u << 18;
constexpr uint32_t X86_EFLAGS_ID = 1u << 21;
constexpr uint32_t X86_CR0_PE = 1u << 0;
constexpr uint32_t X86_CR0_EM = 1u << 2;
constexpr uint32_t X86_CR0_TS = 1u << 3;

extern "C" {
// Runs software interrupt intno with the input registers; out (may be null) receives the registers
// and flags as the BIOS left them. DS and ES equal CS afterwards.
void rm_bios_call(uint8_t intno, const rm_bios_regs* in, rm_bios_regs* out);
// Halts forever (each interrupt wakes the processor, which halts again).
[[noreturn]] void rm_halt();
// Sets CR0.PE and jumps to the 32-bit entry with ESI = page (linear); the GDT and IDT are loaded.
[[noreturn]] void rm_pm_jump(uint32_t entry, uint32_t page);
// Far call to a real-mode routine given as segment << 16 | offset (the loader's switch hook).
void rm_far_call(uint32_t far_pointer);
}

// The native port instructions; reached through rm_port_ops by the rest of the program.
uint8_t rm_port_in8(uint16_t port);
void rm_port_out8(uint8_t value, uint16_t port);
void rm_port_out16(uint16_t value, uint16_t port);

#ifdef BOOT_HOST_BUILD

uint16_t rm_get_ds();
uint16_t rm_get_fs();
uint16_t rm_get_gs();
uint32_t rm_get_esp();
uint16_t rm_near_offset(const void* p);
void* rm_near_pointer(uint32_t offset);
uint8_t rm_far_read8(uint16_t seg, uint16_t off);
uint16_t rm_far_read16(uint16_t seg, uint16_t off);
uint32_t rm_far_read32(uint16_t seg, uint16_t off);
void rm_far_write8(uint16_t seg, uint16_t off, uint8_t v);
void rm_far_write16(uint16_t seg, uint16_t off, uint16_t v);
void rm_far_write32(uint16_t seg, uint16_t off, uint32_t v);
void rm_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d);
void rm_rdmsr(uint32_t msr, uint32_t* lo, uint32_t* hi);
void rm_wrmsr(uint32_t msr, uint32_t lo, uint32_t hi);
uint32_t rm_read_cr0();
void rm_write_cr0(uint32_t v);
int rm_eflags_bit_toggles(uint32_t mask);
void rm_fpu_init_and_store(uint16_t* status, uint16_t* control);
void rm_cli();
void rm_lidt(const void* pseudo_descriptor);
void rm_lgdt(const void* pseudo_descriptor);
void rm_pause();

#else

inline uint16_t rm_get_ds()
{
    uint16_t v;
    asm volatile("movw %%ds, %0" : "=rm"(v));
    return v;
}
inline uint16_t rm_get_fs()
{
    uint16_t v;
    asm volatile("movw %%fs, %0" : "=rm"(v));
    return v;
}
inline uint16_t rm_get_gs()
{
    uint16_t v;
    asm volatile("movw %%gs, %0" : "=rm"(v));
    return v;
}
inline uint32_t rm_get_esp()
{
    uint32_t v;
    asm volatile("movl %%esp, %0" : "=rm"(v));
    return v;
}
// Every object of the program lies in its one segment, linked at offset 0.
inline uint16_t rm_near_offset(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }
// The heap past the loaded sectors is part of the same segment.
inline void* rm_near_pointer(uint32_t offset) { return reinterpret_cast<void*>(static_cast<uintptr_t>(offset)); }

// Far accesses borrow FS and give it back, so nothing else sees it change.
#define RM_FAR_READ(type, insn, constraint)                                                    \
    type v;                                                                                    \
    uint16_t saved;                                                                            \
    asm volatile("movw %%fs, %[saved]\n\tmovw %[seg], %%fs\n\t" insn "\n\tmovw %[saved], %%fs" \
                 : [saved] "=&r"(saved), [v] constraint(v)                                     \
                 : [seg] "r"(seg), [off] "r"(static_cast<uint32_t>(off))                       \
                 : "memory");                                                                  \
    return v
#define RM_FAR_WRITE(insn, constraint)                                                         \
    uint16_t saved;                                                                            \
    asm volatile("movw %%fs, %[saved]\n\tmovw %[seg], %%fs\n\t" insn "\n\tmovw %[saved], %%fs" \
                 : [saved] "=&r"(saved)                                                        \
                 : [seg] "r"(seg), [off] "r"(static_cast<uint32_t>(off)), [v] constraint(v)    \
                 : "memory")
inline uint8_t rm_far_read8(uint16_t seg, uint16_t off) { RM_FAR_READ(uint8_t, "movb %%fs:(%[off]), %[v]", "=q"); }
inline uint16_t rm_far_read16(uint16_t seg, uint16_t off) { RM_FAR_READ(uint16_t, "movw %%fs:(%[off]), %[v]", "=r"); }
inline uint32_t rm_far_read32(uint16_t seg, uint16_t off) { RM_FAR_READ(uint32_t, "movl %%fs:(%[off]), %[v]", "=r"); }
inline void rm_far_write8(uint16_t seg, uint16_t off, uint8_t v) { RM_FAR_WRITE("movb %[v], %%fs:(%[off])", "q"); }
inline void rm_far_write16(uint16_t seg, uint16_t off, uint16_t v) { RM_FAR_WRITE("movw %[v], %%fs:(%[off])", "r"); }
inline void rm_far_write32(uint16_t seg, uint16_t off, uint32_t v) { RM_FAR_WRITE("movl %[v], %%fs:(%[off])", "r"); }
#undef RM_FAR_READ
#undef RM_FAR_WRITE

inline void rm_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d)
{
    asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "0"(leaf), "2"(subleaf));
}
inline void rm_rdmsr(uint32_t msr, uint32_t* lo, uint32_t* hi)
{
    asm volatile("rdmsr" : "=a"(*lo), "=d"(*hi) : "c"(msr));
}
inline void rm_wrmsr(uint32_t msr, uint32_t lo, uint32_t hi)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(lo), "d"(hi) : "memory");
}
inline uint32_t rm_read_cr0()
{
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}
inline void rm_write_cr0(uint32_t v) { asm volatile("movl %0, %%cr0" : : "r"(v) : "memory"); }
inline int rm_eflags_bit_toggles(uint32_t mask)
{
    uint32_t saved, changed;
    asm volatile("pushfl\n\tpopl %0\n\tmovl %0, %1\n\txorl %2, %1\n\tpushl %1\n\tpopfl\n\t"
                 "pushfl\n\tpopl %1\n\tpushl %0\n\tpopfl"
                 : "=&r"(saved), "=&r"(changed)
                 : "ri"(mask));
    return ((saved ^ changed) & mask) != 0;
}
inline void rm_fpu_init_and_store(uint16_t* status, uint16_t* control)
{
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}
inline void rm_cli() { asm volatile("cli" : : : "memory"); }
inline void rm_lidt(const void* d) { asm volatile("lidtl %0" : : "m"(*static_cast<const char(*)[6]>(d))); }
inline void rm_lgdt(const void* d) { asm volatile("lgdtl %0" : : "m"(*static_cast<const char(*)[6]>(d))); }
inline void rm_pause() { asm volatile("pause"); }

#endif
