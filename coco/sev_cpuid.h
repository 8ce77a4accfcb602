// CPUID inside an SEV-ES or SEV-SNP guest: the firmware's validated SNP CPUID table and its copy,
// the lookup with its fix-ups, and the two ways of asking the hypervisor.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ghcb;
struct es_em_ctxt;

struct cpuid_leaf {
    uint32_t fn;
    uint32_t subfn;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

struct snp_cpuid_fn {
    uint32_t eax_in;
    uint32_t ecx_in;
    uint64_t xcr0_in;
    uint64_t xss_in;
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
    uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48 && offsetof(snp_cpuid_fn, eax) == 0x18);

constexpr uint32_t SNP_CPUID_COUNT_MAX = 64;

struct snp_cpuid_table {
    uint32_t count;
    uint32_t reserved_1;
    uint64_t reserved_2;
    snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
};
static_assert(sizeof(snp_cpuid_table) == 3088 && offsetof(snp_cpuid_table, fn) == 0x10);

extern snp_cpuid_table cpuid_table;
extern uint32_t cpuid_std_max;
extern uint32_t cpuid_hyp_max;
extern uint32_t cpuid_ext_max;

constexpr int CPUID_ENOTABLE = -95;
constexpr int CPUID_EINVAL = -22;
constexpr int CPUID_EIO = -5;

// Copies the firmware's page (count already checked) and records the range maxima.
void snp_cpuid_table_install(const snp_cpuid_table& page);
[[nodiscard]] bool cpuid_function_is_indexed(uint32_t fn);

// 0 with the answer, CPUID_ENOTABLE without a table (leaf unchanged), CPUID_EINVAL when the
// XSAVE size of function 0xD cannot be computed.
[[nodiscard]] int snp_cpuid_table_emulate(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf* leaf);
// The hypervisor's answer; terminates the guest (1, 5) on any failure.
void sev_cpuid_from_hypervisor(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf* leaf);
// Through the MSR protocol, one register per request: 0, CPUID_EINVAL or CPUID_EIO.
[[nodiscard]] int ghcb_msr_cpuid(cpuid_leaf* leaf);
// XCR0 as a CPUID exit reports it: XGETBV(0) when CR4.OSXSAVE is set, else 1.
[[nodiscard]] uint64_t guest_xcr0();
