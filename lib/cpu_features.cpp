// One-time probe of the FPU and CPUID into the shared feature words.
#include "lib/cpu_features.h"

#include "include/cpu.h"

// Fills one shared record with what the processor offers and answers feature queries from it.
// cpu_has_feature runs the probe first, and the probe returns at once after its first run, so
// callers need no set-up call. The FPU is tested directly; CPUID leaves are read only once CPUID
// itself is known to exist, and a leaf beyond the reported maximum leaves its words as they were.
cpu_features cpu_feature_words;
uint8_t cpu_feature_words_probed;

namespace {

void set_feature(int n) { cpu_feature_words.flags[n / 32] |= 1u << (n % 32); }

// FNINIT, then the status word must read 0 and the control word its reset value in the bits that
// exist on every FPU.
bool fpu_present()
{
    // With EM or TS set, an FPU instruction raises an exception instead of running. Both bits stay
    // cleared after the probe.
    const uint64_t cr0 = read_cr0();
    if (cr0 & (X86_CR0_EM | X86_CR0_TS))
        write_cr0(cr0 & ~(X86_CR0_EM | X86_CR0_TS));
    // Start from values that fail the test below, so a store that never happens reads as no FPU.
    uint16_t status = 0xffff;
    uint16_t control = 0xffff;
    fpu_init_store(&status, &control);
    return status == 0 && (control & 0x103f) == 0x003f;
}

void store_vendor(const cpuid_regs& r)
{
    const uint32_t words[3] = {r.ebx, r.edx, r.ecx};
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++)
            cpu_feature_words.vendor[w * 4 + b] = char(words[w] >> (8 * b));
}

void probe_basic_leaves()
{
    const cpuid_regs leaf0 = cpuid(0, 0);
    const uint32_t max_basic = leaf0.eax;
    store_vendor(leaf0);

    if (max_basic >= 1 && max_basic <= 0xffff) {
        const cpuid_regs leaf1 = cpuid(1, 0);
        // Replaces the whole word, including the bit set from fpu_present, so that result stands
        // only where leaf 1 is not read.
        cpu_feature_words.flags[0] = leaf1.edx;
        cpu_feature_words.flags[4] = leaf1.ecx;
        const int32_t family = (leaf1.eax >> 8) & 0xf;
        cpu_feature_words.level = family;
        cpu_feature_words.family = family;
        cpu_feature_words.model = (leaf1.eax >> 4) & 0xf;
        // The extended model is the high hex digit: eax 0x906ea gives family 6 and model 0xe + 9 *
        // 16 = 158.
        if (family > 5)
            cpu_feature_words.model += ((leaf1.eax >> 16) & 0xf) * 16;
    }
    if (max_basic >= 7)
        cpu_feature_words.flags[16] = cpuid(7, 0).ecx;
}

void probe_extended_leaves()
{
    const uint32_t max_extended = cpuid(0x80000000, 0).eax;
    if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
        const cpuid_regs r = cpuid(0x80000001, 0);
        cpu_feature_words.flags[6] = r.ecx;
        cpu_feature_words.flags[1] = r.edx;
    }
    if (max_extended >= 0x8000001f && (cpuid(0x8000001f, 0).ebx & (1u << 31)))
        set_feature(X86_FEATURE_COHERENCY_SFW_NO);
}

} // namespace

bool eflags_bit_changeable(uint64_t mask)
{
    const uint64_t saved = read_flags();
    write_flags(saved ^ mask);
    const uint64_t toggled = read_flags();
    write_flags(saved);
    return (saved ^ toggled) & mask;
}

void probe_cpu_features()
{
    if (cpu_feature_words_probed)
        return;
    // Set before the work, so the early return for a CPU without CPUID also counts as probed.
    cpu_feature_words_probed = 1;

    if (fpu_present())
        set_feature(X86_FEATURE_FPU);
    if (!eflags_bit_changeable(X86_EFLAGS_ID))
        return;
    probe_basic_leaves();
    probe_extended_leaves();
}

bool cpu_has_feature(int n)
{
    probe_cpu_features();
    if (n < 0 || n >= CPU_FEATURE_WORDS * 32)
        return false;
    return cpu_feature_words.flags[n / 32] & (1u << (n % 32));
}

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx)
{
    const cpuid_regs r = cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}
