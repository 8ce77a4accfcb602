// CPUID answers from the hypervisor: through the GHCB MSR protocol or one CPUID exit.
#include "coco/ghcb.h"
#include "coco/hv.h"
#include "coco/sev_cpuid.h"
#include "include/cpu.h"
#include "include/x86.h"

namespace {

// The table lookup compares ECX only for these functions, and the MSR protocol path refuses them
// unless the sub-function is 0.
constexpr uint32_t INDEXED_FUNCTIONS[] = {0x4,  0x7,  0xb,  0xd,  0xf,  0x10, 0x12,      0x14,
                                          0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24, 0x8000001d};

// One register through the MSR protocol; false for a response that is not a CPUID answer.
bool msr_cpuid_register(uint32_t fn, uint32_t reg, uint32_t* value)
{
    // The register number goes into bits 30 and 31 and the function into the upper half: fn 0x1
    // with reg 2 adds 0x180000000 to the request code.
    const uint64_t response = ghcb_msr_protocol_call(GHCB_MSR_CPUID_REQ | (uint64_t(reg) << 30) | (uint64_t(fn) << 32));
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_CPUID_RESP)
        return false;
    *value = uint32_t(response >> 32);
    return true;
}

[[noreturn]] void cpuid_hv_failed() { ghcb_msr_request_termination(SEV_TERM_SET_OWN, GHCB_TERM_CPUID_HV); }

} // namespace

bool cpuid_function_is_indexed(uint32_t fn)
{
    for (uint32_t indexed : INDEXED_FUNCTIONS)
        if (fn == indexed)
            return true;
    return false;
}

// XGETBV faults while CR4.OSXSAVE is clear, so the bit is tested first; 1 stands for x87 state
// alone.
uint64_t guest_xcr0() { return (read_cr4() & X86_CR4_OSXSAVE) ? xgetbv(0) : 1; }

int ghcb_msr_cpuid(cpuid_leaf* leaf)
{
    // The MSR protocol has no field for a sub-function.
    if (cpuid_function_is_indexed(leaf->fn) && leaf->subfn != 0)
        return CPUID_EINVAL;
    // The order matches the protocol's register numbers, from 0 for EAX to 3 for EDX.
    uint32_t* regs[] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
    for (uint32_t reg = 0; reg < 4; reg++)
        if (!msr_cpuid_register(leaf->fn, reg, regs[reg]))
            return CPUID_EIO;
    return 0;
}

void sev_cpuid_from_hypervisor(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    // Without a GHCB page only the MSR protocol is left, so an indexed function with a non-zero
    // sub-function ends the guest here.
    if (!page) {
        if (ghcb_msr_cpuid(leaf) != 0)
            cpuid_hv_failed();
        return;
    }
    page->save.rax = leaf->fn;
    page->save.rcx = leaf->subfn;
    // The hypervisor takes only fields marked valid, so each input needs its bit set before the
    // exit.
    ghcb_set_valid(*page, GHCB_BIT_RAX);
    ghcb_set_valid(*page, GHCB_BIT_RCX);
    page->save.xcr0 = guest_xcr0();
    ghcb_set_valid(*page, GHCB_BIT_XCR0);
    if (ghcb_vmgexit_call(page, ctxt, SVM_EXIT_CPUID, 0, 0) != ES_OK)
        cpuid_hv_failed();
    if (!ghcb_cpuid_answer_valid(*page))
        cpuid_hv_failed();
    leaf->eax = uint32_t(page->save.rax);
    leaf->ebx = uint32_t(page->save.rbx);
    leaf->ecx = uint32_t(page->save.rcx);
    leaf->edx = uint32_t(page->save.rdx);
}
