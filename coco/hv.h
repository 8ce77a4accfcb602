// The hypervisor seam: every instruction of an SEV guest that talks to the hypervisor or to the
// reverse-map table (VMGEXIT, PVALIDATE, RMPADJUST, the SVSM call, the GHCB, SEV status and SVSM
// MSRs). The image gets the instructions inline; host tests link the simulated hypervisor of
// tests/fakes/hv. A test must never run VMGEXIT natively: it would reach the real hypervisor.
#pragma once

#include <stdint.h>

#include "include/cpu.h"

constexpr uint32_t MSR_SVSM_CAA = 0xc001f000;

// PVALIDATE's answer: EAX, and the carry flag (set when the page already had the requested state).
struct pvalidate_result {
    uint32_t rc;
    bool no_change;
};

constexpr uint32_t RMP_PAGE_4K = 0;

#ifdef BOOT_HOST_BUILD

[[nodiscard]] uint64_t sev_status_msr_read();
[[nodiscard]] uint64_t ghcb_msr_read();
void ghcb_msr_write(uint64_t value);
[[nodiscard]] uint64_t svsm_caa_msr_read();
void vmgexit();
[[nodiscard]] pvalidate_result pvalidate(uint64_t va, uint32_t page_size, bool validate);
// EAX of RMPADJUST: 0 when the permissions of the target VMPL were changed.
[[nodiscard]] uint32_t rmpadjust(uint64_t va, uint32_t page_size, uint64_t attrs);
// The SVSM call protocol: the registers loaded, VMGEXIT, the SVSM's RAX returned.
[[nodiscard]] uint64_t svsm_vmgexit(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9);

#else

[[nodiscard]] inline uint64_t sev_status_msr_read() { return rdmsr(MSR_AMD64_SEV); }
[[nodiscard]] inline uint64_t ghcb_msr_read() { return rdmsr(MSR_AMD64_SEV_ES_GHCB); }
inline void ghcb_msr_write(uint64_t value) { wrmsr(MSR_AMD64_SEV_ES_GHCB, value); }
[[nodiscard]] inline uint64_t svsm_caa_msr_read() { return rdmsr(MSR_SVSM_CAA); }

// The hypervisor reads and writes guest memory (the GHCB, shared buffers) during the exit.
inline void vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }

[[nodiscard]] inline pvalidate_result pvalidate(uint64_t va, uint32_t page_size, bool validate)
{
    uint32_t rc;
    bool no_change;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff" /* pvalidate */
                 : "=@ccc"(no_change), "=a"(rc)
                 : "a"(va), "c"(page_size), "d"(uint32_t(validate))
                 : "memory", "cc");
    return {rc, no_change};
}

[[nodiscard]] inline uint32_t rmpadjust(uint64_t va, uint32_t page_size, uint64_t attrs)
{
    uint32_t rc;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" /* rmpadjust */
                 : "=a"(rc)
                 : "a"(va), "c"(uint64_t(page_size)), "d"(attrs)
                 : "memory", "cc");
    return rc;
}

[[nodiscard]] inline uint64_t svsm_vmgexit(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t r9)
{
    register uint64_t r8_reg asm("r8") = r8;
    register uint64_t r9_reg asm("r9") = r9;
    asm volatile("rep; vmmcall" : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8_reg), "+r"(r9_reg) : : "memory");
    return rax;
}

#endif
