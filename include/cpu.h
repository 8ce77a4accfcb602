// The CPU seam: every privileged or model-specific instruction the 64-bit image runs natively.
// The image gets the instructions inline; the host test build links the scriptable fake of
// tests/fakes/cpu, whose halt returns to the test.
#pragma once

#include <stdint.h>

#include "include/x86.h"

struct cpuid_regs {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// Operand of LGDT/LIDT/SGDT/SIDT in 64-bit mode.
struct [[gnu::packed]] descriptor_table_ptr {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(descriptor_table_ptr) == 10);

#ifdef BOOT_HOST_BUILD

[[nodiscard]] cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf);
[[nodiscard]] uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
[[nodiscard]] uint64_t read_cr0();
void write_cr0(uint64_t value);
[[nodiscard]] uint64_t read_cr2();
[[nodiscard]] uint64_t read_cr3();
void write_cr3(uint64_t value);
[[nodiscard]] uint64_t read_cr4();
void write_cr4(uint64_t value);
[[nodiscard]] uint64_t xgetbv(uint32_t index);
// One RDRAND attempt; false when the processor reports no value (carry clear).
[[nodiscard]] bool rdrand64(uint64_t* value);
[[nodiscard]] uint64_t rdtsc();
[[nodiscard]] uint64_t read_flags();
void write_flags(uint64_t value);
void load_gdt(const descriptor_table_ptr& gdt);
void load_idt(const descriptor_table_ptr& idt);
void store_gdt(descriptor_table_ptr* gdt);
void store_idt(descriptor_table_ptr* idt);
void invlpg(uint64_t address);
void clflush(const volatile void* address);
void wbinvd();
void mfence();
void cpu_relax();
void irq_disable();
void irq_enable();
// One HLT. In the host fake it never returns: it jumps back to fake_cpu::runs_to_halt.
void cpu_halt();
// FNINIT, then FNSTSW and FNSTCW into the two cells; without an FPU the cells keep their values.
void fpu_init_store(uint16_t* status, uint16_t* control);

#else

[[nodiscard]] inline cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf)
{
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

[[nodiscard]] inline uint64_t rdmsr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return lo | (uint64_t(hi) << 32);
}

inline void wrmsr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" ::"c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}

#define BOOT_CR_ACCESSORS(n)                          \
    [[nodiscard]] inline uint64_t read_cr##n()        \
    {                                                 \
        uint64_t v;                                   \
        asm volatile("mov %%cr" #n ", %0" : "=r"(v)); \
        return v;                                     \
    }
BOOT_CR_ACCESSORS(0)
BOOT_CR_ACCESSORS(2)
BOOT_CR_ACCESSORS(3)
BOOT_CR_ACCESSORS(4)
#undef BOOT_CR_ACCESSORS

// Control-register writes change how memory is seen, so they order all memory accesses.
inline void write_cr0(uint64_t v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
inline void write_cr3(uint64_t v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
inline void write_cr4(uint64_t v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }

[[nodiscard]] inline uint64_t xgetbv(uint32_t index)
{
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return lo | (uint64_t(hi) << 32);
}

[[nodiscard]] inline bool rdrand64(uint64_t* value)
{
    bool ok;
    asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

[[nodiscard]] inline uint64_t rdtsc()
{
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return lo | (uint64_t(hi) << 32);
}

[[nodiscard]] inline uint64_t read_flags()
{
    uint64_t f;
    asm volatile("pushfq; popq %0" : "=r"(f)::"memory");
    return f;
}

inline void write_flags(uint64_t f) { asm volatile("pushq %0; popfq" ::"r"(f) : "memory", "cc"); }

inline void load_gdt(const descriptor_table_ptr& gdt) { asm volatile("lgdt %0" ::"m"(gdt) : "memory"); }
inline void load_idt(const descriptor_table_ptr& idt) { asm volatile("lidt %0" ::"m"(idt) : "memory"); }
inline void store_gdt(descriptor_table_ptr* gdt) { asm volatile("sgdt %0" : "=m"(*gdt)); }
inline void store_idt(descriptor_table_ptr* idt) { asm volatile("sidt %0" : "=m"(*idt)); }

inline void invlpg(uint64_t address) { asm volatile("invlpg (%0)" ::"r"(address) : "memory"); }

inline void clflush(const volatile void* address)
{
    asm volatile("clflush %0" ::"m"(*static_cast<const volatile char*>(address)) : "memory");
}

inline void wbinvd() { asm volatile("wbinvd" ::: "memory"); }
inline void mfence() { asm volatile("mfence" ::: "memory"); }
inline void cpu_relax() { asm volatile("pause" ::: "memory"); }
inline void irq_disable() { asm volatile("cli" ::: "memory"); }
inline void irq_enable() { asm volatile("sti" ::: "memory"); }
inline void cpu_halt() { asm volatile("hlt" ::: "memory"); }

inline void fpu_init_store(uint16_t* status, uint16_t* control)
{
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}

#endif

[[nodiscard]] inline uint64_t read_efer() { return rdmsr(MSR_EFER); }
inline void write_efer(uint64_t value) { wrmsr(MSR_EFER, value); }

// Halts for good; the host fake's halt leaves through runs_to_halt instead.
[[noreturn]] inline void cpu_halt_forever()
{
    for (;;)
        cpu_halt();
}
