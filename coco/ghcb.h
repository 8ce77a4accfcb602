// The guest side of the GHCB protocol: the shared page, the MSR-protocol requests, the exit codes
// and termination reasons the image uses, the exit call and the boot GHCB's life.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coco/insn/insn.h"

struct pt_regs;

enum es_result : int {
    ES_OK = 0,
    ES_UNSUPPORTED = 1,
    ES_VMM_ERROR = 2,
    ES_DECODE_FAILED = 3,
    ES_EXCEPTION = 4,
    ES_RETRY = 5,
};

// The exception the hypervisor asked the guest to take.
struct es_fault_info {
    uint64_t vector;
    uint64_t error_code;
    uint64_t cr2;
};

// Working record of the full #VC handler.
struct es_em_ctxt {
    pt_regs* regs;
    ::insn insn;
    es_fault_info fi;
};

struct ghcb_save_area {
    uint8_t reserved_0[0x1f8];
    uint64_t rax;
    uint8_t reserved_200[0x108];
    uint64_t rcx;
    uint64_t rdx;
    uint64_t rbx;
    uint8_t reserved_320[0x70];
    uint64_t sw_exit_code;
    uint64_t sw_exit_info_1;
    uint64_t sw_exit_info_2;
    uint64_t sw_scratch;
    uint8_t reserved_3b0[0x38];
    uint64_t xcr0;
    uint8_t valid_bitmap[16];
    uint64_t x87_state_gpa;
};
static_assert(sizeof(ghcb_save_area) == 1032);
static_assert(offsetof(ghcb_save_area, rax) == 0x1f8 && offsetof(ghcb_save_area, rcx) == 0x308);
static_assert(offsetof(ghcb_save_area, rdx) == 0x310 && offsetof(ghcb_save_area, rbx) == 0x318);
static_assert(offsetof(ghcb_save_area, sw_exit_code) == 0x390 && offsetof(ghcb_save_area, sw_scratch) == 0x3a8);
static_assert(offsetof(ghcb_save_area, xcr0) == 0x3e8 && offsetof(ghcb_save_area, valid_bitmap) == 0x3f0);

constexpr uint32_t GHCB_SHARED_BUF_SIZE = 2032;

struct alignas(4096) ghcb {
    ghcb_save_area save;
    uint8_t reserved_save[0x800 - sizeof(ghcb_save_area)];
    uint8_t shared_buffer[GHCB_SHARED_BUF_SIZE];
    uint8_t reserved_ff0[10];
    uint16_t protocol_version;
    uint32_t ghcb_usage;
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, shared_buffer) == 0x800 && offsetof(ghcb, protocol_version) == 0xffa);
static_assert(offsetof(ghcb, ghcb_usage) == 0xffc);

// Valid-bitmap bit of a save-area field: its offset / 8.
constexpr unsigned ghcb_bit(size_t offset) { return unsigned(offset / 8); }
constexpr unsigned GHCB_BIT_RAX = ghcb_bit(offsetof(ghcb_save_area, rax));
constexpr unsigned GHCB_BIT_RCX = ghcb_bit(offsetof(ghcb_save_area, rcx));
constexpr unsigned GHCB_BIT_RDX = ghcb_bit(offsetof(ghcb_save_area, rdx));
constexpr unsigned GHCB_BIT_RBX = ghcb_bit(offsetof(ghcb_save_area, rbx));
constexpr unsigned GHCB_BIT_SW_EXIT_CODE = ghcb_bit(offsetof(ghcb_save_area, sw_exit_code));
constexpr unsigned GHCB_BIT_SW_EXIT_INFO_1 = ghcb_bit(offsetof(ghcb_save_area, sw_exit_info_1));
constexpr unsigned GHCB_BIT_SW_EXIT_INFO_2 = ghcb_bit(offsetof(ghcb_save_area, sw_exit_info_2));
constexpr unsigned GHCB_BIT_SW_SCRATCH = ghcb_bit(offsetof(ghcb_save_area, sw_scratch));
constexpr unsigned GHCB_BIT_XCR0 = ghcb_bit(offsetof(ghcb_save_area, xcr0));
static_assert(GHCB_BIT_RAX == 63 && GHCB_BIT_RCX == 97 && GHCB_BIT_RBX == 99 && GHCB_BIT_XCR0 == 125);
static_assert(GHCB_BIT_SW_EXIT_CODE == 114 && GHCB_BIT_SW_SCRATCH == 117);

inline void ghcb_set_valid(ghcb& page, unsigned bit) { page.save.valid_bitmap[bit / 8] |= uint8_t(1u << (bit % 8)); }
[[nodiscard]] inline bool ghcb_is_valid(const ghcb& page, unsigned bit)
{
    return page.save.valid_bitmap[bit / 8] & (1u << (bit % 8));
}
// The four registers a CPUID exit must return, tested in the order rax, rbx, rcx, rdx.
[[nodiscard]] inline bool ghcb_cpuid_answer_valid(const ghcb& page)
{
    return ghcb_is_valid(page, GHCB_BIT_RAX) && ghcb_is_valid(page, GHCB_BIT_RBX) &&
           ghcb_is_valid(page, GHCB_BIT_RCX) && ghcb_is_valid(page, GHCB_BIT_RDX);
}
// Clears sw_exit_code and the whole valid bitmap: the start of every exchange.
void ghcb_invalidate(ghcb& page);

// GHCB MSR protocol: request and response codes in bits 11:0.
constexpr uint64_t GHCB_MSR_INFO_MASK = 0xfff;
constexpr uint64_t GHCB_MSR_SEV_INFO_REQ = 0x002;
constexpr uint64_t GHCB_MSR_SEV_INFO_RESP = 0x001;
constexpr uint64_t GHCB_MSR_CPUID_REQ = 0x004;
constexpr uint64_t GHCB_MSR_CPUID_RESP = 0x005;
constexpr uint64_t GHCB_MSR_REG_GPA_REQ = 0x012;
constexpr uint64_t GHCB_MSR_REG_GPA_RESP = 0x013;
constexpr uint64_t GHCB_MSR_PSC_REQ = 0x014;
constexpr uint64_t GHCB_MSR_PSC_RESP = 0x015;
constexpr uint64_t GHCB_MSR_VMPL_REQ = 0x016;
constexpr uint64_t GHCB_MSR_VMPL_RESP = 0x017;
constexpr uint64_t GHCB_MSR_HV_FT_REQ = 0x080;
constexpr uint64_t GHCB_MSR_HV_FT_RESP = 0x081;
constexpr uint64_t GHCB_MSR_TERM_REQ = 0x100;

constexpr uint64_t GHCB_HV_FT_SNP = 1u << 0;
constexpr uint64_t GHCB_HV_FT_SNP_MULTI_VMPL = 1u << 5;

constexpr uint64_t PSC_OP_PRIVATE = 1;
constexpr uint64_t PSC_OP_SHARED = 2;

// Non-automatic exits.
constexpr uint64_t SVM_EXIT_RDTSC = 0x6e;
constexpr uint64_t SVM_EXIT_CPUID = 0x72;
constexpr uint64_t SVM_EXIT_IOIO = 0x7b;
constexpr uint64_t SVM_EXIT_MSR = 0x7c;
constexpr uint64_t SVM_EXIT_RDTSCP = 0x87;
constexpr uint64_t SVM_VMGEXIT_SNP_RUN_VMPL = 0x80000018;
constexpr uint64_t SVM_VMGEXIT_TERM_REQUEST = 0x8000fffe;

// Termination reasons (set, code). Set 0: the general reasons; set 1: this image's own.
constexpr uint32_t SEV_TERM_SET_GEN = 0;
constexpr uint32_t SEV_TERM_SET_OWN = 1;
constexpr uint32_t GHCB_TERM_GENERAL = 0;         // set 0: a #VC that cannot be handled
constexpr uint32_t GHCB_TERM_PROTOCOL = 1;        // set 0: protocol negotiation failed
constexpr uint32_t GHCB_TERM_SNP_UNSUPPORTED = 2; // set 0: SEV-SNP not usable
constexpr uint32_t GHCB_TERM_REGISTER = 0;        // set 1 from here on
constexpr uint32_t GHCB_TERM_PSC = 1;
constexpr uint32_t GHCB_TERM_PVALIDATE = 2;
constexpr uint32_t GHCB_TERM_NOT_VMPL0 = 3;
constexpr uint32_t GHCB_TERM_CPUID = 4;
constexpr uint32_t GHCB_TERM_CPUID_HV = 5;
constexpr uint32_t GHCB_TERM_SECRETS_PAGE = 6;
constexpr uint32_t GHCB_TERM_NO_SVSM = 7;
constexpr uint32_t GHCB_TERM_SVSM_VMPL0 = 8;
constexpr uint32_t GHCB_TERM_SVSM_CAA = 9;

// Event-injection format of sw_exit_info_2 when the hypervisor asks for an exception.
constexpr uint64_t SVM_EVTINJ_VEC_MASK = 0xff;
constexpr uint64_t SVM_EVTINJ_TYPE_SHIFT = 8;
constexpr uint64_t SVM_EVTINJ_TYPE_EXEPT = 3;
constexpr uint64_t SVM_EVTINJ_VALID_ERR = 1u << 11;
constexpr uint64_t SVM_EVTINJ_VALID = 1u << 31;
// True for a valid #GP or #UD exception event: the only ones a guest reflects.
[[nodiscard]] bool ghcb_event_is_exception(uint64_t event);

extern ghcb boot_ghcb_page;
extern ghcb* boot_ghcb;

[[noreturn]] void ghcb_msr_request_termination(uint32_t set, uint32_t code);
// One MSR-protocol request: the value written, VMGEXIT, the hypervisor's response read back.
[[nodiscard]] uint64_t ghcb_msr_protocol_call(uint64_t request);
[[nodiscard]] bool boot_ghcb_establish();
[[nodiscard]] es_result ghcb_vmgexit_call(ghcb* page, es_em_ctxt* ctxt, uint64_t exit_code, uint64_t exit_info_1,
                                          uint64_t exit_info_2);
// The guest-physical address of a page of the image (identity-mapped).
[[nodiscard]] inline uint64_t ghcb_page_address(const ghcb* page) { return reinterpret_cast<uintptr_t>(page); }
