// Answers from the copy of the firmware's SNP CPUID table, corrected for what only the running
// guest or the hypervisor knows.
#include "coco/sev_cpuid.h"
#include "include/cpu.h"
#include "include/x86.h"
#include "lib/string.h"

// Answers CPUID queries from a private copy of the firmware's table. Installing fills the copy and
// the three range maxima, which must happen before a lookup can succeed. A lookup takes the first
// entry that serves the leaf, or zeros when none does, then patches the fields that depend on this
// CPU's state or on the hypervisor. A function outside the announced ranges gets plain zeros and
// skips the patching.
[[gnu::section(".data")]] snp_cpuid_table cpuid_table = {};
[[gnu::section(".data")]] uint32_t cpuid_std_max = 0;
[[gnu::section(".data")]] uint32_t cpuid_hyp_max = 0;
[[gnu::section(".data")]] uint32_t cpuid_ext_max = 0;

namespace {

constexpr uint32_t CPUID_HYP_BASE = 0x40000000;
constexpr uint32_t CPUID_EXT_BASE = 0x80000000;
constexpr uint32_t MSR_IA32_XSS = 0xda0;
constexpr uint32_t XSAVE_LEGACY_AND_HEADER = 0x240;
constexpr uint32_t XSAVEC = 1u << 1;
constexpr uint32_t XSAVES = 1u << 3;

// The count as the lookups use it: the copy is checked when it is made, and never read past.
uint32_t table_count() { return cpuid_table.count <= SNP_CPUID_COUNT_MAX ? cpuid_table.count : SNP_CPUID_COUNT_MAX; }

bool entry_serves(const snp_cpuid_fn& e, const cpuid_leaf& leaf)
{
    if (e.eax_in != leaf.fn)
        return false;
    // Functions without subfunctions ignore ECX, so their entry matches whatever subfn the caller
    // left there.
    if (cpuid_function_is_indexed(leaf.fn) && e.ecx_in != leaf.subfn)
        return false;
    // Only entries computed for XCR0 = 1 or 3 and no supervisor state give the base XSAVE sizes.
    if (e.eax_in == 0xd && (e.ecx_in == 0 || e.ecx_in == 1))
        if ((e.xcr0_in & ~2ull) != 1 || e.xss_in != 0)
            return false;
    return true;
}

// Each range is tested from its base up to its maximum, and the gaps are refused: with
// cpuid_hyp_max 0x40000001, function 0x40000005 fails both hypervisor tests and lies below
// 0x80000000. A maximum still 0 leaves the hypervisor or extended range empty.
bool in_announced_range(uint32_t fn)
{
    if (fn <= cpuid_std_max)
        return true;
    if (fn < CPUID_HYP_BASE)
        return false;
    if (fn <= cpuid_hyp_max)
        return true;
    if (fn < CPUID_EXT_BASE)
        return false;
    return fn <= cpuid_ext_max;
}

// The XSAVE area size for the features the guest has enabled, into EBX of function 0xD.
int xsave_size_fixup(cpuid_leaf* leaf)
{
    uint64_t enabled = guest_xcr0();
    bool compacted = false;
    if (leaf->subfn == 1) {
        // IA32_XSS exists only with XSAVES; reading it without that feature would fault.
        const uint64_t xss = (leaf->eax & XSAVES) ? rdmsr(MSR_IA32_XSS) : 0;
        if (!(leaf->eax & (XSAVEC | XSAVES)))
            return CPUID_EINVAL;
        enabled |= xss;
        compacted = true;
    }
    // The standard format ends at the furthest component, the compacted one adds up sizes. With
    // XCR0 = 7 and a component 2 of 256 bytes at offset 576, both give 832.
    uint32_t size = XSAVE_LEGACY_AND_HEADER;
    uint64_t found = 0;
    for (uint32_t i = 0; i < table_count(); i++) {
        const snp_cpuid_fn& e = cpuid_table.fn[i];
        if (e.eax_in != 0xd || e.ecx_in < 2 || e.ecx_in > 63)
            continue;
        const uint64_t bit = 1ull << e.ecx_in;
        // A repeated entry for a component counts once, or the compacted sum would grow twice.
        if (!(enabled & bit) || (found & bit))
            continue;
        found |= bit;
        if (compacted)
            size += e.eax;
        else if (e.ebx + e.eax > size)
            size = e.ebx + e.eax;
    }
    // x87 and SSE (bits 0 and 1) live in the legacy area and have no entry; any other enabled
    // feature without one makes the size unknowable.
    if ((enabled & ~3ull) != found || size == 0)
        return CPUID_EINVAL;
    leaf->ebx = size;
    return 0;
}

int apply_fixups(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    cpuid_leaf hv = {leaf->fn, leaf->subfn, 0, 0, 0, 0};
    switch (leaf->fn) {
    case 0x1:
        sev_cpuid_from_hypervisor(page, ctxt, &hv);
        leaf->ebx = (hv.ebx & 0xff000000) | (leaf->ebx & 0x00ffffff);
        leaf->edx = (hv.edx & (1u << 9)) | (leaf->edx & ~(1u << 9));
        if (read_cr4() & X86_CR4_OSXSAVE)
            leaf->ecx |= 1u << 27;
        return 0;
    case 0x7:
        leaf->ecx &= ~(1u << 4);
        if (read_cr4() & X86_CR4_PKE)
            leaf->ecx |= 1u << 4;
        return 0;
    case 0xb:
        // EDX is the x2APIC ID, the same for every subfunction, so subfunction 0 is enough.
        hv.subfn = 0;
        sev_cpuid_from_hypervisor(page, ctxt, &hv);
        leaf->edx = hv.edx;
        return 0;
    case 0xd:
        return leaf->subfn <= 1 ? xsave_size_fixup(leaf) : 0;
    case 0x8000001e:
        sev_cpuid_from_hypervisor(page, ctxt, &hv);
        leaf->eax = hv.eax;
        leaf->ebx = (hv.ebx & 0xff) | (leaf->ebx & ~0xffu);
        leaf->ecx = (hv.ecx & 0xff) | (leaf->ecx & ~0xffu);
        return 0;
    default:
        return 0;
    }
}

} // namespace

void snp_cpuid_table_install(const snp_cpuid_table& page)
{
    memcpy(&cpuid_table, &page, sizeof(cpuid_table));
    for (uint32_t i = 0; i < table_count(); i++) {
        const snp_cpuid_fn& e = cpuid_table.fn[i];
        if (e.eax_in == 0)
            cpuid_std_max = e.eax;
        else if (e.eax_in == CPUID_HYP_BASE)
            cpuid_hyp_max = e.eax;
        else if (e.eax_in == CPUID_EXT_BASE)
            cpuid_ext_max = e.eax;
    }
}

int snp_cpuid_table_emulate(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    if (cpuid_table.count == 0)
        return CPUID_ENOTABLE;
    const snp_cpuid_fn* match = nullptr;
    for (uint32_t i = 0; i < table_count() && !match; i++)
        if (entry_serves(cpuid_table.fn[i], *leaf))
            match = &cpuid_table.fn[i];
    if (match) {
        leaf->eax = match->eax;
        leaf->ebx = match->ebx;
        leaf->ecx = match->ecx;
        leaf->edx = match->edx;
    } else {
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        if (!in_announced_range(leaf->fn))
            return 0;
    }
    // Runs for zeroed answers too, so function 0xB still gets its EDX. On CPUID_EINVAL the leaf's
    // registers are already overwritten.
    return apply_fixups(page, ctxt, leaf);
}
