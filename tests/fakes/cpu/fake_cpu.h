// Scriptable stand-in for the processor behind include/cpu.h in host tests: a CPUID table per
// leaf/sub-leaf (loadable from recorded QEMU CPU models), an MSR file, control registers, RDRAND
// and RDTSC scripts, and a halt that returns to the test.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/cpu.h"

namespace fake_cpu {

// Sub-leaf value that matches every sub-leaf of a leaf.
constexpr uint32_t ANY_SUBLEAF = 0xffffffffu;

struct cpuid_entry {
    uint32_t leaf;
    uint32_t subleaf; // ANY_SUBLEAF for leaves without sub-leaves
    cpuid_regs regs;
};

struct cpu_model {
    const char* name;
    const cpuid_entry* entries;
    size_t count;
};

// Models recorded from qemu-system-x86_64 -accel tcg -cpu NAME (record/record_models.sh): "qemu64",
// "Skylake-Client", "EPYC-Milan", "486", "max".
const cpu_model* find_model(const std::string& name);
std::vector<std::string> model_names();

struct state {
    // CPUID: exact (leaf, sub-leaf) first, then (leaf, ANY_SUBLEAF); unknown leaves read as zeros.
    std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid_table;
    std::vector<std::pair<uint32_t, uint32_t>> cpuid_log;

    // MSRs: reads of an MSR absent from the file return 0 and are counted as faults (real
    // hardware raises #GP).
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    std::vector<uint32_t> msr_faults;
    // Optional hooks that see every access first; a read hook that answers replaces the file.
    std::function<std::optional<uint64_t>(uint32_t)> on_rdmsr;
    std::function<void(uint32_t, uint64_t)> on_wrmsr;

    uint64_t cr0 = X86_CR0_PE | X86_CR0_ET | X86_CR0_NE | X86_CR0_PG;
    uint64_t cr2 = 0;
    uint64_t cr3 = 0;
    uint64_t cr4 = X86_CR4_PAE;
    std::vector<std::pair<int, uint64_t>> cr_writes; // (register number, value)
    uint64_t xcr0 = X86_XCR0_X87;

    // RFLAGS; bits outside changeable_flags keep their value on write. Clear X86_EFLAGS_ID from
    // changeable_flags to model a processor without CPUID.
    uint64_t rflags = X86_EFLAGS_FIXED | X86_EFLAGS_IF;
    uint64_t changeable_flags = 0x3d7fd5; // CF PF AF ZF SF TF IF DF OF IOPL NT RF AC VIF VIP ID

    // RDRAND: scripted answers in order (nullopt = failure); once empty, answers come from a
    // counter when rdrand_unscripted_succeeds, else every attempt fails.
    std::deque<std::optional<uint64_t>> rdrand_script;
    bool rdrand_unscripted_succeeds = true;
    uint64_t rdrand_counter = 0x0123456789abcdefull;
    unsigned rdrand_calls = 0;

    // RDTSC: scripted values in order; once empty, the counter advances by tsc_step per read.
    std::deque<uint64_t> rdtsc_script;
    uint64_t tsc = 0;
    uint64_t tsc_step = 1000;
    unsigned rdtsc_calls = 0;

    bool fpu_present = true;
    unsigned fninit_calls = 0;

    descriptor_table_ptr gdt{};
    descriptor_table_ptr idt{};
    unsigned gdt_loads = 0;
    unsigned idt_loads = 0;
    std::vector<uint64_t> invlpg_log;
    unsigned clflush_calls = 0;
    unsigned wbinvd_calls = 0;
    unsigned mfence_calls = 0;
    unsigned pause_calls = 0;
    unsigned halts = 0;
    bool halted_with_interrupts_enabled = false;
};

// The one fake processor; reset() returns it to the defaults above with an empty CPUID table.
state& cpu();
void reset();
// reset(), then the CPUID table of a recorded model; aborts on an unknown name.
void load_model(const std::string& name);
void set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs regs);
// Changes one register of an entry that exists (or a zero entry): reg is 'a', 'b', 'c' or 'd'.
void set_cpuid_bit(uint32_t leaf, uint32_t subleaf, char reg, unsigned bit, bool value);
// Number of CPUID executions for leaf (any sub-leaf).
unsigned cpuid_count(uint32_t leaf);

// Runs fn; true when the code under test halted the processor (the halt jumps back here), false
// when fn returned. Nesting is allowed. Only plain product code may lie between here and the halt:
// objects with destructors in the skipped frames are not destroyed.
bool runs_to_halt(const std::function<void()>& fn);

} // namespace fake_cpu

#define EXPECT_HALTS(statement) EXPECT_TRUE(::fake_cpu::runs_to_halt([&] { statement; })) << "did not halt"
#define EXPECT_NO_HALT(statement) EXPECT_FALSE(::fake_cpu::runs_to_halt([&] { statement; })) << "halted"
