/*
 * Each instruction wrapper here reads or changes one shared state object, and many of them also
 * log or count the access. A test prepares that object, runs the code under test and then inspects
 * the same object. The state lasts for the whole process, so a test that relies on the defaults
 * must call reset() or load_model() first. RDRAND and RDTSC use up their scripts before they fall
 * back to a running counter. A halt leaves by longjmp to the innermost runs_to_halt() call, so it
 * works only inside one.
 */
#include "tests/fakes/cpu/fake_cpu.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

namespace fake_cpu {
namespace {

state& the_cpu()
{
    static state s;
    return s;
}

// Points into the stack frame of the innermost active runs_to_halt(); null outside one, where
// cpu_halt() aborts.
jmp_buf* halt_target = nullptr;

} // namespace

state& cpu() { return the_cpu(); }

// Assigns in place, so references from cpu() stay valid. halt_target is not part of the state, so
// a reset inside runs_to_halt() keeps the way back.
void reset() { the_cpu() = state{}; }

void load_model(const std::string& name)
{
    const cpu_model* m = find_model(name);
    if (!m) {
        fprintf(stderr, "fake_cpu: unknown CPU model %s\n", name.c_str());
        abort();
    }
    reset();
    for (size_t i = 0; i < m->count; i++)
        set_cpuid(m->entries[i].leaf, m->entries[i].subleaf, m->entries[i].regs);
}

void set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs regs) { cpu().cpuid_table[{leaf, subleaf}] = regs; }

void set_cpuid_bit(uint32_t leaf, uint32_t subleaf, char reg, unsigned bit, bool value)
{
    // Creates a zero entry if this exact pair is missing. If only (7, ANY_SUBLEAF) exists, editing
    // (7, 0) gives an entry with nothing but this bit, and cpuid() then prefers it to the
    // wildcard.
    cpuid_regs& r = cpu().cpuid_table[{leaf, subleaf}];
    uint32_t* word = reg == 'a' ? &r.eax : reg == 'b' ? &r.ebx : reg == 'c' ? &r.ecx : &r.edx;
    *word = value ? *word | (1u << bit) : *word & ~(1u << bit);
}

unsigned cpuid_count(uint32_t leaf)
{
    unsigned n = 0;
    for (const auto& e : cpu().cpuid_log)
        n += e.first == leaf;
    return n;
}

bool runs_to_halt(const std::function<void()>& fn)
{
    jmp_buf here;
    // Kept so that a nested call hands the halt target back to its caller on both ways out.
    jmp_buf* outer = halt_target;
    halt_target = &here;
    // setjmp returns 0 on the direct call and 1 after the longjmp in cpu_halt(). outer is not
    // changed after this point, so its value is still defined after the jump.
    if (setjmp(here) == 0) {
        fn();
        halt_target = outer;
        return false;
    }
    halt_target = outer;
    return true;
}

} // namespace fake_cpu

using fake_cpu::cpu;

cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf)
{
    auto& s = cpu();
    // Logged before the lookup, so unknown leaves count too, as do the lookups the simulated
    // hypervisor makes through this function.
    s.cpuid_log.emplace_back(leaf, subleaf);
    auto it = s.cpuid_table.find({leaf, subleaf});
    if (it == s.cpuid_table.end())
        it = s.cpuid_table.find({leaf, fake_cpu::ANY_SUBLEAF});
    return it == s.cpuid_table.end() ? cpuid_regs{} : it->second;
}

uint64_t rdmsr(uint32_t msr)
{
    auto& s = cpu();
    // A hook that returns nullopt falls through to the MSR file; one that answers also keeps the
    // read out of msr_faults.
    if (s.on_rdmsr)
        if (auto v = s.on_rdmsr(msr))
            return *v;
    auto it = s.msrs.find(msr);
    if (it == s.msrs.end()) {
        s.msr_faults.push_back(msr);
        return 0;
    }
    return it->second;
}

void wrmsr(uint32_t msr, uint64_t value)
{
    auto& s = cpu();
    s.msr_writes.emplace_back(msr, value);
    // The hook runs before the store, so it still finds the old value in msrs, and anything it
    // stores there for this MSR is overwritten.
    if (s.on_wrmsr)
        s.on_wrmsr(msr, value);
    s.msrs[msr] = value;
}

uint64_t read_cr0() { return cpu().cr0; }
uint64_t read_cr2() { return cpu().cr2; }
uint64_t read_cr3() { return cpu().cr3; }
uint64_t read_cr4() { return cpu().cr4; }

void write_cr0(uint64_t v)
{
    cpu().cr0 = v;
    cpu().cr_writes.emplace_back(0, v);
}

void write_cr3(uint64_t v)
{
    cpu().cr3 = v;
    cpu().cr_writes.emplace_back(3, v);
}

void write_cr4(uint64_t v)
{
    cpu().cr4 = v;
    cpu().cr_writes.emplace_back(4, v);
}

uint64_t xgetbv(uint32_t index) { return index == 0 ? cpu().xcr0 : 0; }

bool rdrand64(uint64_t* value)
{
    auto& s = cpu();
    s.rdrand_calls++;
    if (!s.rdrand_script.empty()) {
        // Copied, because pop_front() destroys the element that front() refers to.
        std::optional<uint64_t> next = s.rdrand_script.front();
        s.rdrand_script.pop_front();
        *value = next.value_or(0); // a failed RDRAND clears its destination
        return next.has_value();
    }
    if (!s.rdrand_unscripted_succeeds) {
        *value = 0;
        return false;
    }
    // Wraps modulo 2^64 and starts from a fixed seed, so the sequence repeats after each reset().
    s.rdrand_counter = s.rdrand_counter * 6364136223846793005ull + 1442695040888963407ull;
    *value = s.rdrand_counter;
    return true;
}

uint64_t rdtsc()
{
    auto& s = cpu();
    s.rdtsc_calls++;
    if (!s.rdtsc_script.empty()) {
        // The scripted value becomes the counter, so later reads go on from it: a script of 5000
        // with the default step gives 5000, then 6000.
        s.tsc = s.rdtsc_script.front();
        s.rdtsc_script.pop_front();
        return s.tsc;
    }
    s.tsc += s.tsc_step;
    return s.tsc;
}

uint64_t read_flags() { return cpu().rflags; }

void write_flags(uint64_t value)
{
    auto& s = cpu();
    s.rflags = (s.rflags & ~s.changeable_flags) | (value & s.changeable_flags) | X86_EFLAGS_FIXED;
}

void load_gdt(const descriptor_table_ptr& gdt)
{
    cpu().gdt = gdt;
    cpu().gdt_loads++;
}

void load_idt(const descriptor_table_ptr& idt)
{
    cpu().idt = idt;
    cpu().idt_loads++;
}

void store_gdt(descriptor_table_ptr* gdt) { *gdt = cpu().gdt; }
void store_idt(descriptor_table_ptr* idt) { *idt = cpu().idt; }
void invlpg(uint64_t address) { cpu().invlpg_log.push_back(address); }
void clflush(const volatile void*) { cpu().clflush_calls++; }
void wbinvd() { cpu().wbinvd_calls++; }
void mfence() { cpu().mfence_calls++; }
void cpu_relax() { cpu().pause_calls++; }
// Unlike write_flags(), these two change IF whatever changeable_flags says.
void irq_disable() { cpu().rflags &= ~X86_EFLAGS_IF; }
void irq_enable() { cpu().rflags |= X86_EFLAGS_IF; }

void cpu_halt()
{
    auto& s = cpu();
    s.halts++;
    s.halted_with_interrupts_enabled = s.rflags & X86_EFLAGS_IF;
    if (!fake_cpu::halt_target) {
        fprintf(stderr, "fake_cpu: the code under test halted outside fake_cpu::runs_to_halt\n");
        abort();
    }
    longjmp(*fake_cpu::halt_target, 1);
}

void fpu_init_store(uint16_t* status, uint16_t* control)
{
    cpu().fninit_calls++;
    // Without an FPU neither word is written, so the caller sees the values it put there
    // beforehand.
    if (!cpu().fpu_present)
        return;
    *status = 0;
    *control = 0x037f;
}
