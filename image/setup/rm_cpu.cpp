// The CPU check: long mode and every feature the kernel needs, with the vendor work-arounds that
// switch on features some processors hide.
#include "image/setup/rm_setup.h"

void rm_reread_cpu_feature_words();

namespace {
constexpr int RM_REQUIRED_LEVEL = 64;
constexpr uint32_t F_PAE = 1u << 6, F_CX8 = 1u << 8, F_SSE = 1u << 25, F_SSE2 = 1u << 26;
// Bits 0, 5, 6, 8, 15, 24, 25 and 26 of word 0 and bit 29 of word 1, the same ones the name table
// lists for those words. The remaining words are zero and so can't be reported missing.
constexpr uint32_t rm_required_features[RM_NCAPINTS] = {0x07008161, 0x20000000};
constexpr int X86_FEATURE_LM = 32 + 29;

// {word, bit, name}, sorted by word and bit, ended by {21, 31, ""}.
// clang-format off
constexpr char rm_feature_names[] =
    "\x00\x00" "fpu\0" "\x00\x05" "msr\0" "\x00\x06" "pae\0" "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0" "\x00\x18" "fxsr\0" "\x00\x19" "sse\0" "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0" "\x03\x14" "nopl\0" "\x15\x1f";
// clang-format on
} // namespace

uint32_t rm_missing_features[RM_NCAPINTS];
static char rm_level_name_buf[16];

uint32_t rm_compute_missing()
{
    uint32_t mask = 0;
    for (int i = 0; i < RM_NCAPINTS; i++) {
        rm_missing_features[i] = rm_required_features[i] & ~rm_cpu_state.flags[i];
        if (rm_missing_features[i])
            mask |= 1u << i;
    }
    return mask;
}

static bool rm_vendor_part(int part, const char* text) { return !rm_memcmp(rm_cpu_state.vendor + 4 * part, text, 4); }
static bool rm_vendor_is(const char* text) { return !rm_memcmp(rm_cpu_state.vendor, text, 12); }

// The work-arounds for a processor missing only CPUID 1 EDX features (w); false when none applies.
static bool rm_cpu_workaround(uint32_t w, uint32_t* m)
{
    uint32_t lo, hi;
    if (!(w & ~(F_SSE | F_SSE2)) && rm_vendor_part(0, "Auth")) {
        if (!rm_vendor_is("AuthenticAMD"))
            return false;
        rm_rdmsr(0xc0010015, &lo, &hi);
        rm_wrmsr(0xc0010015, lo & ~(1u << 15), hi);
        rm_reread_cpu_feature_words();
    } else if (!(w & ~F_CX8) && rm_vendor_part(0, "Cent")) {
        if (!rm_vendor_is("CentaurHauls") || rm_cpu_state.model <= 5)
            return false;
        rm_rdmsr(0x1107, &lo, &hi);
        rm_wrmsr(0x1107, lo | 0x82, hi);
        rm_cpu_state.flags[0] |= F_CX8;
    } else if (rm_vendor_part(0, "Genu") && rm_vendor_part(1, "ineT")) {
        if (!rm_vendor_part(2, "Mx86"))
            return false;
        rm_rdmsr(0x80860004, &lo, &hi);
        rm_wrmsr(0x80860004, 0xffffffff, hi);
        uint32_t a, b, c, d;
        rm_cpuid(1, 0, &a, &b, &c, &d);
        rm_cpu_state.flags[0] = d;
        rm_wrmsr(0x80860004, lo, hi);
    } else if (rm_vendor_part(0, "Genu") && !(w & ~F_PAE) && rm_vendor_is("GenuineIntel")) {
        if (rm_cpu_state.family != 6 || (rm_cpu_state.model & ~4) != 9)
            return false;
        if (!rm_cmdline_flag_present("forcepae")) {
            rm_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
            return false;
        }
        rm_puts("WARNING: Forcing PAE in CPU flags\n");
        rm_cpu_state.flags[0] |= F_PAE;
    } else {
        return false;
    }
    *m = rm_compute_missing();
    return true;
}

int rm_cpu_check(int* level, int* required, const uint32_t** missing)
{
    for (auto& word : rm_cpu_state.flags)
        word = 0;
    rm_cpu_state.level = 3;
    if (rm_eflags_bit_toggles(X86_EFLAGS_AC))
        rm_cpu_state.level = 4;
    rm_read_cpu_features();
    uint32_t m = rm_compute_missing();
    if (rm_cpu_state.flags[X86_FEATURE_LM / 32] & (1u << (X86_FEATURE_LM % 32)))
        rm_cpu_state.level = RM_REQUIRED_LEVEL;
    int result = 0;
    if (m == 1 && !rm_cpu_workaround(rm_missing_features[0], &m)) {
        if (missing)
            *missing = rm_missing_features;
        result = -1;
    } else {
        if (missing)
            *missing = m ? rm_missing_features : nullptr;
        if (rm_cpu_state.level < RM_REQUIRED_LEVEL || m)
            result = -1;
    }
    if (level)
        *level = rm_cpu_state.level;
    if (required)
        *required = RM_REQUIRED_LEVEL;
    return result;
}

static const char* rm_level_name(int level)
{
    if (level == RM_REQUIRED_LEVEL)
        return "x86-64";
    rm_format(rm_level_name_buf, "i%d86", level == 15 ? 6 : level);
    return rm_level_name_buf;
}

static void rm_print_missing(const uint32_t* missing)
{
    rm_puts("This kernel requires the following features not present on the CPU:\n");
    const char* e = rm_feature_names;
    for (int i = 0; i < RM_NCAPINTS; i++) {
        for (int j = 0; j < 32; j++) {
            while (e[0] < i || (e[0] == i && e[1] < j))
                e += 2 + rm_strnlen(e + 2, 32) + 1;
            if (!(missing[i] & (1u << j)))
                continue;
            if (e[0] == i && e[1] == j && e[2])
                rm_printf("%s ", e + 2);
            else
                rm_printf("%d:%d ", i, j);
        }
    }
    rm_putchar('\n');
}

int rm_cpu_validate()
{
    int level, required;
    const uint32_t* missing;
    if (!rm_cpu_check(&level, &required, &missing))
        return 0;
    if (level < required) {
        rm_printf("This kernel requires an %s CPU, ", rm_level_name(required));
        rm_printf("but only detected an %s CPU.\n", rm_level_name(level));
        return -1;
    }
    if (missing) {
        rm_print_missing(missing);
        return -1;
    }
    return 0;
}
