// The simulated hypervisor: the instructions of coco/hv.h, the MSR protocol and the RMP.
#include "tests/fakes/hv/fake_hv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coco/sev.h"
#include "coco/snp_pages.h"
#include "include/cpu.h"
#include "include/x86.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"

namespace fake_hv {
namespace {

// Plays the hypervisor and the SVSM for guest code, answering from one scripted state and logging
// the requests for the test. vmgexit() goes by the low 12 bits of the GHCB MSR: zero passes the
// GHCB page it names to handle_ghcb_exit(), while another value is an MSR-protocol request whose
// answer replaces it. PVALIDATE, page-state changes and SVSM calls update the same set of
// validated pages, and page_ops keeps their relative order as 'p', 's' and 'v'.
state& the_state()
{
    static state s;
    return s;
}

// reg counts EAX, EBX, ECX, EDX from 0. The result is 64 bits wide so that the caller can shift it
// into the upper half of the answer.
uint64_t cpuid_register(uint32_t fn, unsigned reg)
{
    const cpuid_regs r = cpuid(fn, 0);
    const uint32_t values[] = {r.eax, r.ebx, r.ecx, r.edx};
    return values[reg & 3];
}

void record_termination(uint64_t request)
{
    // Reason set in bits 12 to 15, reason code in bits 16 to 23: request 0x21100 is recorded as
    // set 1, code 2.
    hv().terminations.push_back({uint32_t((request >> 12) & 0xf), uint32_t((request >> 16) & 0xff), false, 0});
}

// The answer of a hypervisor that keeps the protocol.
uint64_t honest_msr_answer(uint64_t request)
{
    state& s = hv();
    switch (request & GHCB_MSR_INFO_MASK) {
    case GHCB_MSR_SEV_INFO_REQ:
        return s.sev_info_response;
    case GHCB_MSR_CPUID_REQ: {
        if (s.cpuid_msr_bad_response)
            return request & ~GHCB_MSR_INFO_MASK;
        // The request carries the CPUID function in its upper half and the register number in bits
        // 30 and 31; the answer repeats the number and puts the register's value on top.
        const unsigned reg = unsigned(request >> 30) & 3;
        const uint32_t fn = uint32_t(request >> 32);
        return (cpuid_register(fn, reg) << 32) | (uint64_t(reg) << 30) | GHCB_MSR_CPUID_RESP;
    }
    case GHCB_MSR_REG_GPA_REQ: {
        s.registered_frames.push_back(request >> 12);
        const uint64_t response =
            s.register_response ? *s.register_response : (request & ~GHCB_MSR_INFO_MASK) | GHCB_MSR_REG_GPA_RESP;
        // Only an answer that echoes the requested frame registers the GHCB; a scripted refusal
        // leaves registered_ghcb as it was, though the attempt is logged.
        if (response == ((request & ~GHCB_MSR_INFO_MASK) | GHCB_MSR_REG_GPA_RESP))
            s.registered_ghcb = request & ~GHCB_MSR_INFO_MASK;
        return response;
    }
    case GHCB_MSR_PSC_REQ: {
        const uint64_t page = request & 0x000ffffffffff000ull;
        const uint64_t op = (request >> 52) & 0xf;
        s.psc_requests.push_back({page, op});
        s.page_ops.push_back('s');
        // A failed or malformed answer changes no page, so a guest that carries on regardless
        // finds the old state.
        if (s.psc_error == 0 && !s.psc_bad_code) {
            s.page_state[page] = op;
            // A page that changes state loses its validation.
            s.validated.erase(page);
        }
        // The error code goes in the upper half; a bad answer has zero where the response code
        // belongs.
        return (uint64_t(s.psc_error) << 32) | (s.psc_bad_code ? 0 : GHCB_MSR_PSC_RESP);
    }
    case GHCB_MSR_HV_FT_REQ:
        return s.hv_feature_response;
    case GHCB_MSR_TERM_REQ:
        record_termination(request);
        return request;
    default:
        return request;
    }
}

// One MSR-protocol request: the answer replaces the MSR's value.
uint64_t answer_msr_request(uint64_t request)
{
    check_msr_request(request);
    const uint64_t answer = honest_msr_answer(request);
    // The hook gets the honest answer and may return another one. The honest side effects, such as
    // a page's new state, have already happened by then.
    return hv().on_msr_answer ? hv().on_msr_answer(request, answer) : answer;
}

} // namespace

state& hv() { return the_state(); }

// Assigns in place, so references obtained from hv() stay valid.
void reset() { the_state() = state{}; }

void* guest_memory(uint64_t address)
{
    // Low addresses are guest-physical ones in the arena; others are taken as host pointers, so a
    // test can hand over its own objects.
    if (address < fake_phys::ARENA_SIZE)
        return phys_to_virt(address);
    return reinterpret_cast<void*>(address);
}

} // namespace fake_hv

using fake_hv::hv;

uint64_t sev_status_msr_read() { return hv().sev_status; }
uint64_t ghcb_msr_read() { return hv().ghcb_msr; }
// Only stores the value; the request is acted on at the next VMGEXIT.
void ghcb_msr_write(uint64_t value) { hv().ghcb_msr = value; }
uint64_t svsm_caa_msr_read() { return hv().svsm_caa_msr; }

void vmgexit()
{
    auto& s = hv();
    s.vmgexits++;
    const uint64_t value = s.ghcb_msr;
    // Low 12 bits zero: the MSR names a GHCB page (request code 0x000 is the GHCB's address).
    if ((value & GHCB_MSR_INFO_MASK) == 0) {
        fake_hv::handle_ghcb_exit(*static_cast<ghcb*>(fake_hv::guest_memory(value)), value);
        return;
    }
    // Logged before the answer overwrites the request in the MSR.
    s.msr_requests.push_back(value);
    s.ghcb_msr = fake_hv::answer_msr_request(value);
}

pvalidate_result pvalidate(uint64_t va, uint32_t page_size, bool validate)
{
    auto& s = hv();
    s.pvalidates.push_back({va, page_size, validate});
    s.page_ops.push_back('p');
    // A scripted return code leaves the validated set alone, as a failed instruction would.
    if (s.pvalidate_rc)
        return {*s.pvalidate_rc, false};
    const uint64_t page = va & ~0xfffull;
    // Read before the update, because the second result reports "no change": validating a page
    // that is already validated returns {0, true}.
    const bool was = s.validated.count(page) != 0;
    if (validate)
        s.validated.insert(page);
    else
        s.validated.erase(page);
    return {0, was == validate};
}

uint32_t rmpadjust(uint64_t va, uint32_t, uint64_t)
{
    hv().rmpadjusts.push_back(va);
    return hv().rmpadjust_rc;
}

namespace fake_hv {
namespace {

// The calling protocol of the SVSM: interrupts off, call_pending set in the calling area it knows,
// a core PVALIDATE request of well-formed entries that stays in one page.
bool svsm_call_acceptable(uint64_t rax, uint64_t rcx)
{
    const state& s = hv();
    // Violations that still allow further checks only clear ok, so one call can report several;
    // those that leave nothing valid to read return at once.
    bool ok = true;
    if (fake_cpu::cpu().rflags & X86_EFLAGS_IF) {
        violation("SVSM call made with interrupts enabled");
        ok = false;
    }
    if (s.svsm_caa_msr == 0) {
        violation("SVSM call, but no SVSM calling area is known");
        return false;
    }
    const auto* ca = static_cast<const svsm_ca*>(guest_memory(s.svsm_caa_msr));
    if (ca->call_pending != 1) {
        violation("SVSM call with call_pending " + std::to_string(ca->call_pending) + " in the calling area");
        ok = false;
    }
    if (rax != SVSM_CORE_PVALIDATE) {
        violation("SVSM call " + std::to_string(rax) + " is not the core PVALIDATE call");
        return false;
    }
    uint32_t header;
    memcpy(&header, guest_memory(rcx), sizeof(header));
    // The low half of the header is the entry count, the high half the index to start from:
    // 0x00010003 means three entries, with 1 and 2 still to do.
    const uint64_t entries = header & 0xffff, current = header >> 16;
    // The 8-byte header and 8-byte entries must end within the page: a request at page offset 8
    // has room for 510 entries, not 511.
    if (entries == 0 || current >= entries || (rcx & 0xfff) + 8 + entries * 8 > 0x1000) {
        violation("SVSM PVALIDATE request with " + std::to_string(entries) + " entries from index " +
                  std::to_string(current) + " does not fit its page");
        return false;
    }
    for (uint64_t i = current; i < entries; i++) {
        uint64_t entry;
        memcpy(&entry, static_cast<const uint8_t*>(guest_memory(rcx)) + 8 + i * 8, sizeof(entry));
        if ((entry & 0xff0) || (entry & 3) > 1) {
            violation("SVSM PVALIDATE entry " + std::to_string(i) + " has reserved bits or an unknown page size");
            ok = false;
        }
    }
    return ok;
}

} // namespace
} // namespace fake_hv

// The SVSM: takes the request named by RCX, after the VMGEXIT of the MSR protocol (run at VMPL 0)
// or of the GHCB (run-at-VMPL exit).
uint64_t svsm_vmgexit(uint64_t rax, uint64_t rcx, uint64_t, uint64_t, uint64_t)
{
    auto& s = hv();
    s.vmgexits++;
    const uint64_t msr = s.ghcb_msr;
    const bool through_ghcb = (msr & GHCB_MSR_INFO_MASK) == 0;
    if (through_ghcb) {
        ghcb& page = *static_cast<ghcb*>(fake_hv::guest_memory(msr));
        // Recorded before the checks, so that a refused exit shows up in the log too.
        fake_hv::record_ghcb_exit(page);
        if (page.save.sw_exit_code != SVM_VMGEXIT_SNP_RUN_VMPL)
            fake_hv::violation("SVSM call through a GHCB whose exit is not run-at-VMPL");
        if (!fake_hv::ghcb_exit_acceptable(page, msr))
            return 0;
        // No valid bit survives the exit, so fields the guest marked for this call do not count as
        // set the next time.
        memset(page.save.valid_bitmap, 0, sizeof(page.save.valid_bitmap));
        page.save.sw_exit_info_1 = s.run_vmpl_exit_info_1;
        page.save.sw_exit_info_2 = s.run_vmpl_exit_info_2;
    } else {
        s.msr_requests.push_back(msr);
        if (msr != GHCB_MSR_VMPL_REQ) {
            char text[96];
            snprintf(text, sizeof(text), "SVSM call with GHCB MSR 0x%llx: neither a GHCB nor the request to run VMPL 0",
                     static_cast<unsigned long long>(msr));
            fake_hv::violation(text);
            return 0;
        }
        // The scripted response does not decide whether the call runs; the SVSM part below goes
        // ahead whatever it says.
        s.ghcb_msr = s.vmpl_response;
    }
    // A refused call also returns 0, but call_pending is left as it was and nothing is added to
    // svsm_calls.
    if (!fake_hv::svsm_call_acceptable(rax, rcx))
        return 0;
    // The request area is the calling area's buffer: rcx - 8 is the area itself.
    auto* ca = static_cast<svsm_ca*>(fake_hv::guest_memory(s.svsm_caa_msr));
    uint32_t header;
    uint64_t entry;
    memcpy(&header, fake_hv::guest_memory(rcx), sizeof(header));
    memcpy(&entry, static_cast<uint8_t*>(fake_hv::guest_memory(rcx)) + 8, sizeof(entry));
    s.svsm_calls.push_back({rax, rcx, header, entry, through_ghcb});
    s.page_ops.push_back('v');
    // A call not taken is logged and returns 0 like a success; only call_pending, still 1, tells
    // the guest that nothing was done.
    if (!s.svsm_takes_call)
        return 0;
    ca->call_pending = 0;
    uint64_t result = 0;
    // Scripted results are used up in order, and once they run out calls succeed with 0.
    if (!s.svsm_results.empty()) {
        result = s.svsm_results.front();
        s.svsm_results.pop_front();
    }
    // Only a successful call changes the validated set; the entry's action bit chooses between
    // adding and removing the page.
    if (result == 0) {
        const uint64_t page = entry & ~0xfffull;
        if (entry & SVSM_PVALIDATE_ACTION)
            s.validated.insert(page);
        else
            s.validated.erase(page);
    }
    return result;
}

uint64_t sev_check_cbit_64(uint64_t top_table)
{
    // Only records the call; handing back the same table leaves the caller's value unchanged.
    hv().cbit_checks.push_back(top_table);
    return top_table;
}
