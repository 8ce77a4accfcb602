// The simulated hypervisor's side of GHCB exits: CPUID, RDTSC(P), port I/O, termination, each
// after the contract checks of fake_hv_contract.cpp.
#include <string.h>

#include "include/cpu.h"
#include "tests/fakes/hv/fake_hv.h"

namespace fake_hv {
namespace {

// A value written into the page counts as returned only once its bit is set, and this must follow
// the clearing of the guest's bitmap in handle_ghcb_exit.
void set_valid(ghcb& page, unsigned bit) { ghcb_set_valid(page, bit); }

uint32_t next_input(uint16_t port)
{
    auto& queue = hv().port_input[port];
    // An empty queue reads as all ones, like a port with no device behind it. Callers mask the
    // value to the operand size, so a one-byte read gives 0xff.
    if (queue.empty())
        return 0xffffffffu;
    uint32_t value = queue.front();
    queue.pop_front();
    return value;
}

unsigned io_bytes(uint64_t info)
{
    // Expects the one-hot size that ioio_acceptable has already checked: bit 4 is 1 byte, bit 5 is
    // 2, and otherwise 4.
    if (info & (1u << 4))
        return 1;
    return (info & (1u << 5)) ? 2 : 4;
}

void answer_ioio(ghcb& page, uint64_t info, uint64_t count, uint64_t rax)
{
    auto& s = hv();
    const uint16_t port = uint16_t(info >> 16);
    const unsigned bytes = io_bytes(info);
    const bool in = info & IOIO_TYPE_IN;
    // Four bytes are handled apart because shifting a 32-bit value by 32 is undefined. Two bytes
    // give (1 << 16) - 1 = 0xffff.
    const uint32_t mask = bytes == 4 ? 0xffffffffu : (1u << (bytes * 8)) - 1;
    if (!(info & IOIO_STR)) {
        if (in) {
            const uint32_t value = next_input(port) & mask;
            s.io.push_back({port, bytes, true, value});
            page.save.rax = value;
            set_valid(page, GHCB_BIT_RAX);
        } else {
            s.io.push_back({port, bytes, false, uint32_t(rax)});
        }
        return;
    }
    // The scratch address is still the guest's, since the answer clears only the bitmap and the
    // two exit information fields.
    auto* buffer = static_cast<uint8_t*>(guest_memory(page.save.sw_scratch));
    for (uint64_t i = 0; i < count; i++) {
        uint32_t value = 0;
        if (in) {
            value = next_input(port) & mask;
            memcpy(buffer + i * bytes, &value, bytes);
        } else {
            memcpy(&value, buffer + i * bytes, bytes);
        }
        // Each element is logged as its own access, so a string write of 3 elements adds 3
        // records.
        s.io.push_back({port, bytes, in, value});
    }
}

} // namespace

void record_ghcb_exit(const ghcb& page)
{
    ghcb_exit record = {page.save.sw_exit_code,
                        page.save.sw_exit_info_1,
                        page.save.sw_exit_info_2,
                        {},
                        page.protocol_version,
                        page.ghcb_usage,
                        page.save.rax,
                        page.save.rcx,
                        page.save.xcr0,
                        page.save.sw_scratch};
    memcpy(record.guest_valid, page.save.valid_bitmap, sizeof(record.guest_valid));
    hv().exits.push_back(record);
}

// Control runs from recording the exit, through the contract checks, to the answer. A refused exit
// returns early, so on_exit never sees it, but it still appears in exits.
void handle_ghcb_exit(ghcb& page, uint64_t gpa)
{
    auto& s = hv();
    record_ghcb_exit(page);
    // A copy of the guest's request, needed because the answer below reuses the same page fields
    // for its output.
    const ghcb_exit record = s.exits.back();
    if (!ghcb_exit_acceptable(page, gpa))
        return;
    if (record.exit_code == SVM_VMGEXIT_SNP_RUN_VMPL) {
        violation("SNP run-at-VMPL exit (0x80000018) without the SVSM call's registers");
        return;
    }

    const uint64_t rax = page.save.rax;
    // The answer carries its own valid bitmap: only what the hypervisor returns is marked.
    memset(page.save.valid_bitmap, 0, sizeof(page.save.valid_bitmap));
    page.save.sw_exit_info_1 = 0;
    page.save.sw_exit_info_2 = 0;
    switch (record.exit_code) {
    case SVM_EXIT_CPUID: {
        const cpuid_regs r = cpuid(uint32_t(record.rax), uint32_t(record.rcx));
        page.save.rax = r.eax;
        page.save.rbx = r.ebx;
        page.save.rcx = r.ecx;
        page.save.rdx = r.edx;
        for (unsigned bit : {GHCB_BIT_RAX, GHCB_BIT_RBX, GHCB_BIT_RCX, GHCB_BIT_RDX})
            set_valid(page, bit);
        break;
    }
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
        // The counter is split as RDTSC does: 0x1122334455667788 returns 0x55667788 in rax and
        // 0x11223344 in rdx.
        page.save.rax = uint32_t(s.tsc);
        page.save.rdx = s.tsc >> 32;
        set_valid(page, GHCB_BIT_RAX);
        set_valid(page, GHCB_BIT_RDX);
        if (record.exit_code == SVM_EXIT_RDTSCP) {
            page.save.rcx = s.tsc_aux;
            set_valid(page, GHCB_BIT_RCX);
        }
        break;
    case SVM_EXIT_IOIO:
        answer_ioio(page, record.exit_info_1, record.exit_info_2, rax);
        break;
    case SVM_VMGEXIT_TERM_REQUEST:
        // A sw_exit_info_1 of 0x121 is recorded as set 1, code 0x12.
        s.terminations.push_back(
            {uint32_t(record.exit_info_1 & 0xf), uint32_t((record.exit_info_1 >> 4) & 0xff), true, record.exit_info_2});
        break;
    default:
        page.save.sw_exit_info_1 = 2; // not supported by this hypervisor
        break;
    }
    // Runs last, so a test's hook can alter the finished answer, including its valid bits.
    if (s.on_exit)
        s.on_exit(page);
}

} // namespace fake_hv
