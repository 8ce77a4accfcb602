// A simulated hypervisor (and SVSM) behind coco/hv.h for host tests. It answers the GHCB MSR
// protocol and the GHCB exits the image makes, keeps a reverse-map table of validated pages and
// page states, and records every request, above all termination requests with their reasons.
// CPUID answers come from the fake processor's table (tests/fakes/cpu).
//
// It holds the guest to the GHCB protocol as a hypervisor does: an exit whose valid bitmap lacks a
// field the exit reads, carries bits of fields it does not read (left from an earlier exit), names
// a malformed I/O or scratch area, has the wrong usage or protocol version, or comes through a page
// the hypervisor cannot read (not shared) is refused; so are malformed MSR-protocol requests and
// SVSM calls made with interrupts enabled or without a pending call. Each refusal is a violation:
// recorded, and reported through the violation handler (a test failure in the unit tests, an
// abort by default) unless the test provokes it on purpose.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coco/ghcb.h"
#include "coco/hv.h"

namespace fake_hv {

struct termination {
    uint32_t set;
    uint32_t code;
    bool through_ghcb;
    uint64_t details; // sw_exit_info_2 of the GHCB form
};

struct ghcb_exit {
    uint64_t exit_code;
    uint64_t exit_info_1;
    uint64_t exit_info_2;
    uint8_t guest_valid[16]; // the valid bitmap as the guest left it
    uint16_t protocol_version;
    uint32_t ghcb_usage;
    uint64_t rax, rcx, xcr0, sw_scratch;
};

struct io_access {
    uint16_t port;
    unsigned bytes;
    bool in;
    uint32_t value;
};

struct pvalidate_call {
    uint64_t va;
    uint32_t page_size;
    bool validate;
};

struct svsm_call {
    uint64_t rax;
    uint64_t rcx;
    uint32_t header; // num_entries | cur_index << 16
    uint64_t entry;
    bool through_ghcb;
};

struct state {
    uint64_t sev_status = 0;
    uint64_t ghcb_msr = 0;
    uint64_t svsm_caa_msr = 0;
    unsigned vmgexits = 0;
    std::vector<uint64_t> msr_requests; // every MSR-protocol value at a VMGEXIT

    // MSR protocol answers.
    uint64_t sev_info_response = (2ull << 48) | (1ull << 32) | GHCB_MSR_SEV_INFO_RESP;
    uint64_t hv_feature_response = ((GHCB_HV_FT_SNP | GHCB_HV_FT_SNP_MULTI_VMPL) << 12) | GHCB_MSR_HV_FT_RESP;
    bool cpuid_msr_bad_response = false;       // answer CPUID requests with code 0x000
    std::optional<uint64_t> register_response; // default: 0x013 with the requested frame
    std::vector<uint64_t> registered_frames;
    // A hostile hypervisor: may replace the answer to each MSR-protocol request in turn (its own
    // records, a termination above all, are kept as for the honest answer).
    std::function<uint64_t(uint64_t request, uint64_t answer)> on_msr_answer;

    // Page-state changes: the RMP's shared/private view and the answer.
    uint32_t psc_error = 0;
    bool psc_bad_code = false;
    std::map<uint64_t, uint64_t> page_state;                 // page address -> PSC_OP_PRIVATE / PSC_OP_SHARED
    std::vector<std::pair<uint64_t, uint64_t>> psc_requests; // (page address, operation)

    // RMP validation and VMPL permissions.
    std::set<uint64_t> validated;
    std::optional<uint32_t> pvalidate_rc; // a failure code for every PVALIDATE
    std::vector<pvalidate_call> pvalidates;
    uint32_t rmpadjust_rc = 0; // 0: the guest runs at VMPL 0
    std::vector<uint64_t> rmpadjusts;

    // The SVSM: result script (empty: 0), whether it takes calls, the VMPL request answer.
    std::deque<uint64_t> svsm_results;
    bool svsm_takes_call = true;
    uint64_t vmpl_response = GHCB_MSR_VMPL_RESP;
    uint64_t run_vmpl_exit_info_1 = 0;
    uint64_t run_vmpl_exit_info_2 = 0;
    std::vector<svsm_call> svsm_calls;

    // GHCB exits: default answers, then on_exit may change the page (drop a valid bit, ...).
    std::vector<ghcb_exit> exits;
    std::function<void(ghcb&)> on_exit;
    uint64_t tsc = 0x1122334455667788ull;
    uint32_t tsc_aux = 0x7;
    std::map<uint16_t, std::deque<uint32_t>> port_input; // per port; empty: all ones
    std::vector<io_access> io;

    // The guest's memory as the hypervisor sees it: a page is plaintext only while the guest maps it
    // with the encryption bit clear; under SEV-SNP it must also be shared in the RMP. Every other
    // page is private to the guest.
    std::set<uint64_t> decrypted_pages;
    std::optional<uint64_t> registered_ghcb; // the GHCB address a registration request got accepted

    std::vector<std::string> violations;
    bool refusals_expected = false; // a test that provokes refusals reads violations itself

    std::vector<termination> terminations;
    // The order of page operations: 'p' PVALIDATE, 's' page-state change, 'v' SVSM call.
    std::vector<char> page_ops;
    std::vector<uint64_t> cbit_checks;
};

state& hv();
void reset();

// Bits of the IOIO exit information (sw_exit_info_1 of exit 0x7b).
constexpr uint64_t IOIO_TYPE_IN = 1u << 0;
constexpr uint64_t IOIO_STR = 1u << 2;

// The guest memory an address names: the physical arena below its size, a host pointer above.
void* guest_memory(uint64_t address);

// The guest (re)maps a page with its encryption bit set or clear (the page-table change).
void guest_page_encryption(uint64_t address, bool encrypted);
// True when the hypervisor can read and write the guest's 4 KiB page at address.
bool hypervisor_can_access(uint64_t address);

// Receives every violation unless refusals_expected; the default prints it and aborts.
using violation_handler = void (*)(const std::string& message);
void set_violation_handler(violation_handler handler);

// Internal: a refusal of the guest's request, recorded and reported.
void violation(const std::string& message);
// Internal: the contract checks of one GHCB exchange at gpa; false when the exit is refused (the
// page then holds the hypervisor's error answer, or nothing when the page was never readable).
bool ghcb_exit_acceptable(ghcb& page, uint64_t gpa);
// Internal: the contract checks of one MSR-protocol request.
void check_msr_request(uint64_t request);
// Internal: the exit as the guest handed it over, into exits.
void record_ghcb_exit(const ghcb& page);
// Internal: one GHCB exchange at the page the GHCB MSR names.
void handle_ghcb_exit(ghcb& page, uint64_t gpa);

} // namespace fake_hv
