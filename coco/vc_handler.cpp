// The two #VC handlers of the legacy road: the early one (CPUID only, before any GHCB) and the
// full one (CPUID, RDTSC, RDTSCP, port I/O through the boot GHCB).
#include "coco/ghcb.h"
#include "coco/insn/insn.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco/vc.h"
#include "decompressor/boot_idt.h"
#include "lib/string.h"

namespace {

constexpr uint64_t SVM_EXIT_EXCP_BASE = 0x40;
constexpr uint64_t SVM_EXIT_EXCP_LAST = 0x5f;

[[noreturn]] void vc_unhandled() { ghcb_msr_request_termination(SEV_TERM_SET_GEN, GHCB_TERM_GENERAL); }

void store_leaf(pt_regs& regs, const cpuid_leaf& leaf)
{
    // Assigning 32-bit values to the 64-bit slots clears their upper halves, as CPUID itself does.
    regs.ax = leaf.eax;
    regs.bx = leaf.ebx;
    regs.cx = leaf.ecx;
    regs.dx = leaf.edx;
}

bool opcode_is(const insn& in, uint8_t first, uint8_t second)
{
    return in.opcode.nbytes == 2 && in.opcode.bytes[0] == first && in.opcode.bytes[1] == second;
}

es_result vc_handle_cpuid(ghcb& page, es_em_ctxt& ctxt)
{
    pt_regs& regs = *ctxt.regs;
    cpuid_leaf leaf = {uint32_t(regs.ax), uint32_t(regs.cx), 0, 0, 0, 0};
    // The CPUID table answers first. Only CPUID_ENOTABLE lets the request go on to the hypervisor;
    // any other nonzero result is an error, so a table that exists is never bypassed.
    const int table = snp_cpuid_table_emulate(&page, &ctxt, &leaf);
    if (table == 0) {
        store_leaf(regs, leaf);
        return ES_OK;
    }
    if (table != CPUID_ENOTABLE)
        return ES_VMM_ERROR;

    page.save.rax = regs.ax;
    page.save.rcx = regs.cx;
    // XCR0 goes along because the sizes reported by CPUID leaf 0xd depend on the enabled features.
    page.save.xcr0 = guest_xcr0();
    ghcb_set_valid(page, GHCB_BIT_RAX);
    ghcb_set_valid(page, GHCB_BIT_RCX);
    ghcb_set_valid(page, GHCB_BIT_XCR0);
    es_result result = ghcb_vmgexit_call(&page, &ctxt, SVM_EXIT_CPUID, 0, 0);
    if (result != ES_OK)
        return result;
    // Checked before the first register is written, so a rejected answer leaves the interrupted
    // context as it was.
    if (!ghcb_cpuid_answer_valid(page))
        return ES_VMM_ERROR;
    regs.ax = page.save.rax;
    regs.bx = page.save.rbx;
    regs.cx = page.save.rcx;
    regs.dx = page.save.rdx;
    return ES_OK;
}

es_result vc_handle_tsc(ghcb& page, es_em_ctxt& ctxt, uint64_t exit_code)
{
    es_result result = ghcb_vmgexit_call(&page, &ctxt, exit_code, 0, 0);
    if (result != ES_OK)
        return result;
    // RDTSCP also returns a value in RCX, so that register must be marked valid too; for plain
    // RDTSC the interrupted code's RCX stays untouched.
    const bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
    if (!ghcb_is_valid(page, GHCB_BIT_RAX) || !ghcb_is_valid(page, GHCB_BIT_RDX) ||
        (rdtscp && !ghcb_is_valid(page, GHCB_BIT_RCX)))
        return ES_VMM_ERROR;
    ctxt.regs->ax = page.save.rax;
    ctxt.regs->dx = page.save.rdx;
    if (rdtscp)
        ctxt.regs->cx = page.save.rcx;
    return ES_OK;
}

// The instruction must be the one the exit code names; anything else is not emulated.
es_result vc_dispatch(ghcb& page, es_em_ctxt& ctxt, uint64_t exit_code)
{
    const insn& in = ctxt.insn;
    switch (exit_code) {
    case SVM_EXIT_CPUID:
        return opcode_is(in, 0x0f, 0xa2) ? vc_handle_cpuid(page, ctxt) : ES_UNSUPPORTED;
    case SVM_EXIT_RDTSC:
        return opcode_is(in, 0x0f, 0x31) ? vc_handle_tsc(page, ctxt, exit_code) : ES_UNSUPPORTED;
    case SVM_EXIT_RDTSCP:
        // Opcode 0f 01 is shared by a whole group of instructions; only the ModRM byte f9 makes it
        // RDTSCP.
        if (!opcode_is(in, 0x0f, 0x01) || !in.modrm.got || in.modrm.bytes[0] != 0xf9)
            return ES_UNSUPPORTED;
        return vc_handle_tsc(page, ctxt, exit_code);
    case SVM_EXIT_IOIO:
        return vc_handle_ioio(page, ctxt);
    default:
        return ES_UNSUPPORTED;
    }
}

} // namespace

// Needs neither a GHCB nor the instruction decoder: it compares the two opcode bytes at the saved
// instruction pointer, and falls back to the GHCB MSR protocol when there is no CPUID table.
// Failures end in vc_unhandled, which does not return, so the code after each check can rely on
// it.
void boot_vc_handler_early(pt_regs* regs, uint64_t exit_code)
{
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(regs->ip);
    if (ip[0] != 0x0f || ip[1] != 0xa2 || exit_code != SVM_EXIT_CPUID)
        vc_unhandled();
    cpuid_leaf leaf = {uint32_t(regs->ax), uint32_t(regs->cx), 0, 0, 0, 0};
    const int table = snp_cpuid_table_emulate(nullptr, nullptr, &leaf);
    if (table == CPUID_ENOTABLE) {
        if (ghcb_msr_cpuid(&leaf) != 0)
            vc_unhandled();
    } else if (table != 0) {
        vc_unhandled();
    }
    store_leaf(*regs, leaf);
    // The SEV set-up relies on these two answers: a hypervisor must not hide SEV from the guest.
    if (leaf.fn == 0x80000000 && leaf.eax < 0x8000001f)
        vc_unhandled();
    // Bit 1 of EAX in this leaf reports SEV. With the check above, a highest extended leaf of
    // 0x8000001e stops the guest, and so does leaf 0x8000001f with that bit clear.
    if (leaf.fn == 0x8000001f && !(leaf.eax & (1u << 1)))
        vc_unhandled();
    // CPUID is two bytes long; without this step the return would execute it again and fault
    // forever.
    regs->ip += 2;
}

void boot_vc_handler(pt_regs* regs, uint64_t exit_code)
{
    // The GHCB is set up on the first exception that needs it and reused afterwards.
    if (!boot_ghcb && !boot_ghcb_establish())
        vc_unhandled();
    ghcb& page = *boot_ghcb;
    // Must come before the dispatch, since the handlers mark their own inputs valid and later test
    // which outputs are valid.
    ghcb_invalidate(page);
    es_em_ctxt ctxt;
    memset(&ctxt, 0, sizeof(ctxt));
    ctxt.regs = regs;
    // These 32 codes stand for exception vectors 0 to 31, so 0x41 is vector 1. They are turned
    // away before any instruction is fetched.
    if (exit_code >= SVM_EXIT_EXCP_BASE && exit_code <= SVM_EXIT_EXCP_LAST)
        vc_unhandled();

    uint8_t buffer[MAX_INSN_SIZE];
    // Copies the maximum length whatever the real one is, so the bytes after a short instruction
    // must be mapped as well.
    memcpy(buffer, reinterpret_cast<const void*>(regs->ip), sizeof(buffer));
    if (x86_decode_instruction(&ctxt.insn, buffer, sizeof(buffer), INSN_MODE_64) < 0)
        vc_unhandled();

    const es_result result = vc_dispatch(page, ctxt, exit_code);
    // A repeated string instruction has elements left. string_io has already advanced RCX and the
    // address register, so leaving the instruction pointer alone makes it fault again and continue
    // from there.
    if (result == ES_RETRY)
        return;
    if (result != ES_OK)
        vc_unhandled();
    regs->ip += ctxt.insn.length;
}
