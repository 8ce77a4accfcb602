// The setup program's own probe of the FPU and the CPUID feature words.
#include "image/setup/rm_setup.h"

// Feature n is bit n % 32 of flags[n / 32], so 260 is bit 4 of flags[8]. The full read runs once;
// a reread replaces the feature words but keeps vendor, level, family and model.
rm_cpu_features rm_cpu_state;
uint8_t rm_cpu_probed;

bool rm_cpuid_present() { return rm_eflags_bit_toggles(X86_EFLAGS_ID); }

static void rm_set_feature(int n) { rm_cpu_state.flags[n / 32] |= 1u << (n % 32); }

static void rm_probe_fpu()
{
    // With EM or TS set the FPU instructions would trap, so both are cleared first.
    const uint32_t cr0 = rm_read_cr0();
    if (cr0 & (X86_CR0_EM | X86_CR0_TS))
        rm_write_cr0(cr0 & ~(X86_CR0_EM | X86_CR0_TS));
    // Without an FPU nothing is stored, so these values stay and fail the test below.
    uint16_t status = 0xffff, control = 0xffff;
    rm_fpu_init_and_store(&status, &control);
    if (status == 0 && (control & 0x103f) == 0x003f)
        rm_set_feature(0);
}

// Reads the CPUID feature words; with_identity also takes the vendor, family and model.
static void rm_read_cpuid_words(bool with_identity)
{
    uint32_t max, a, b, c, d;
    uint32_t vendor[3];
    // The vendor text runs EBX, EDX, ECX, hence the swapped last two pointers.
    rm_cpuid(0, 0, &max, &vendor[0], &vendor[2], &vendor[1]);
    if (with_identity)
        rm_memcpy(rm_cpu_state.vendor, vendor, sizeof(vendor));
    if (max >= 1 && max <= 0xffff) {
        rm_cpuid(1, 0, &a, &b, &c, &d);
        // Replaces the whole word, including bit 0 that rm_probe_fpu may have set.
        rm_cpu_state.flags[0] = d;
        rm_cpu_state.flags[4] = c;
        if (with_identity) {
            // For EAX 0x000306a9 the family is 6 and the model 10 + 3 * 16 = 58.
            rm_cpu_state.level = rm_cpu_state.family = static_cast<int32_t>((a >> 8) & 0xf);
            rm_cpu_state.model = static_cast<int32_t>((a >> 4) & 0xf);
            if (rm_cpu_state.family > 5)
                rm_cpu_state.model += static_cast<int32_t>(((a >> 16) & 0xf) * 16);
        }
    }
    if (max >= 7) {
        rm_cpuid(7, 0, &a, &b, &c, &d);
        rm_cpu_state.flags[16] = c;
    }
    uint32_t max_ext;
    rm_cpuid(0x80000000, 0, &max_ext, &b, &c, &d);
    if (max_ext >= 0x80000001 && max_ext <= 0x8000ffff) {
        rm_cpuid(0x80000001, 0, &a, &b, &c, &d);
        rm_cpu_state.flags[6] = c;
        rm_cpu_state.flags[1] = d;
    }
    if (max_ext >= 0x8000001f) {
        rm_cpuid(0x8000001f, 0, &a, &b, &c, &d);
        if (b & (1u << 31))
            rm_set_feature(260);
    }
}

void rm_read_cpu_features()
{
    if (rm_cpu_probed)
        return;
    // Set before the CPUID test, so a processor without CPUID is also probed only once.
    rm_cpu_probed = 1;
    rm_probe_fpu();
    if (!rm_cpuid_present())
        return;
    rm_read_cpuid_words(true);
}

// The AMD work-around asks the processor again after changing what it reports.
void rm_reread_cpu_feature_words()
{
    if (rm_cpuid_present())
        rm_read_cpuid_words(false);
}
