// Architectural register bits, MSR numbers and page-table entry flags (Intel SDM vol. 3, AMD APM
// vol. 2), named so no code spells them as bare numbers.
#pragma once

#include <stdint.h>

// CR0 (SDM 2.5)
constexpr uint64_t X86_CR0_PE = 1ull << 0;
constexpr uint64_t X86_CR0_MP = 1ull << 1;
constexpr uint64_t X86_CR0_EM = 1ull << 2;
constexpr uint64_t X86_CR0_TS = 1ull << 3;
constexpr uint64_t X86_CR0_ET = 1ull << 4;
constexpr uint64_t X86_CR0_NE = 1ull << 5;
constexpr uint64_t X86_CR0_WP = 1ull << 16;
constexpr uint64_t X86_CR0_AM = 1ull << 18;
constexpr uint64_t X86_CR0_NW = 1ull << 29;
constexpr uint64_t X86_CR0_CD = 1ull << 30;
constexpr uint64_t X86_CR0_PG = 1ull << 31;

// CR3: with PCIDs off, the low 12 bits hold PWT/PCD only.
constexpr uint64_t X86_CR3_PWT = 1ull << 3;
constexpr uint64_t X86_CR3_PCD = 1ull << 4;

// CR4 (SDM 2.5)
constexpr uint64_t X86_CR4_VME = 1ull << 0;
constexpr uint64_t X86_CR4_PVI = 1ull << 1;
constexpr uint64_t X86_CR4_TSD = 1ull << 2;
constexpr uint64_t X86_CR4_DE = 1ull << 3;
constexpr uint64_t X86_CR4_PSE = 1ull << 4;
constexpr uint64_t X86_CR4_PAE = 1ull << 5;
constexpr uint64_t X86_CR4_MCE = 1ull << 6;
constexpr uint64_t X86_CR4_PGE = 1ull << 7;
constexpr uint64_t X86_CR4_PCE = 1ull << 8;
constexpr uint64_t X86_CR4_OSFXSR = 1ull << 9;
constexpr uint64_t X86_CR4_OSXMMEXCPT = 1ull << 10;
constexpr uint64_t X86_CR4_UMIP = 1ull << 11;
constexpr uint64_t X86_CR4_LA57 = 1ull << 12;
constexpr uint64_t X86_CR4_VMXE = 1ull << 13;
constexpr uint64_t X86_CR4_SMXE = 1ull << 14;
constexpr uint64_t X86_CR4_FSGSBASE = 1ull << 16;
constexpr uint64_t X86_CR4_PCIDE = 1ull << 17;
constexpr uint64_t X86_CR4_OSXSAVE = 1ull << 18;
constexpr uint64_t X86_CR4_SMEP = 1ull << 20;
constexpr uint64_t X86_CR4_SMAP = 1ull << 21;
constexpr uint64_t X86_CR4_PKE = 1ull << 22;
constexpr uint64_t X86_CR4_CET = 1ull << 23;

// RFLAGS (SDM 3.4.3)
constexpr uint64_t X86_EFLAGS_CF = 1ull << 0;
constexpr uint64_t X86_EFLAGS_FIXED = 1ull << 1; // always reads as 1
constexpr uint64_t X86_EFLAGS_PF = 1ull << 2;
constexpr uint64_t X86_EFLAGS_AF = 1ull << 4;
constexpr uint64_t X86_EFLAGS_ZF = 1ull << 6;
constexpr uint64_t X86_EFLAGS_SF = 1ull << 7;
constexpr uint64_t X86_EFLAGS_TF = 1ull << 8;
constexpr uint64_t X86_EFLAGS_IF = 1ull << 9;
constexpr uint64_t X86_EFLAGS_DF = 1ull << 10;
constexpr uint64_t X86_EFLAGS_OF = 1ull << 11;
constexpr uint64_t X86_EFLAGS_IOPL = 3ull << 12;
constexpr uint64_t X86_EFLAGS_NT = 1ull << 14;
constexpr uint64_t X86_EFLAGS_RF = 1ull << 16;
constexpr uint64_t X86_EFLAGS_VM = 1ull << 17;
constexpr uint64_t X86_EFLAGS_AC = 1ull << 18;
constexpr uint64_t X86_EFLAGS_VIF = 1ull << 19;
constexpr uint64_t X86_EFLAGS_VIP = 1ull << 20;
constexpr uint64_t X86_EFLAGS_ID = 1ull << 21;

// XCR0 (SDM 13.3)
constexpr uint64_t X86_XCR0_X87 = 1ull << 0;
constexpr uint64_t X86_XCR0_SSE = 1ull << 1;
constexpr uint64_t X86_XCR0_AVX = 1ull << 2;

// MSR numbers
constexpr uint32_t MSR_IA32_TSC = 0x00000010;
constexpr uint32_t MSR_IA32_APICBASE = 0x0000001b;
constexpr uint32_t MSR_IA32_FEATURE_CONTROL = 0x0000003a;
constexpr uint32_t MSR_IA32_MISC_ENABLE = 0x000001a0;
constexpr uint32_t MSR_IA32_CR_PAT = 0x00000277;
constexpr uint32_t MSR_EFER = 0xc0000080;
constexpr uint32_t MSR_STAR = 0xc0000081;
constexpr uint32_t MSR_LSTAR = 0xc0000082;
constexpr uint32_t MSR_FS_BASE = 0xc0000100;
constexpr uint32_t MSR_GS_BASE = 0xc0000101;
constexpr uint32_t MSR_KERNEL_GS_BASE = 0xc0000102;
constexpr uint32_t MSR_TSC_AUX = 0xc0000103;
constexpr uint32_t MSR_AMD64_SYSCFG = 0xc0010010;
constexpr uint32_t MSR_AMD64_SEV_ES_GHCB = 0xc0010130;
constexpr uint32_t MSR_AMD64_SEV = 0xc0010131;

// EFER (AMD APM vol. 2, 3.1.7)
constexpr uint64_t EFER_SCE = 1ull << 0;
constexpr uint64_t EFER_LME = 1ull << 8;
constexpr uint64_t EFER_LMA = 1ull << 10;
constexpr uint64_t EFER_NXE = 1ull << 11;
constexpr uint64_t EFER_SVME = 1ull << 12;

// Page-table entries (SDM 4.5)
constexpr uint64_t _PAGE_PRESENT = 1ull << 0;
constexpr uint64_t _PAGE_RW = 1ull << 1;
constexpr uint64_t _PAGE_USER = 1ull << 2;
constexpr uint64_t _PAGE_PWT = 1ull << 3;
constexpr uint64_t _PAGE_PCD = 1ull << 4;
constexpr uint64_t _PAGE_ACCESSED = 1ull << 5;
constexpr uint64_t _PAGE_DIRTY = 1ull << 6;
constexpr uint64_t _PAGE_PSE = 1ull << 7; // large page in a PDE/PDPTE
constexpr uint64_t _PAGE_PAT = 1ull << 7; // PAT bit in a 4 KiB PTE
constexpr uint64_t _PAGE_GLOBAL = 1ull << 8;
constexpr uint64_t _PAGE_PAT_LARGE = 1ull << 12;
constexpr uint64_t _PAGE_NX = 1ull << 63;
// Entries pointing at a table: present, writable, accessed, dirty.
constexpr uint64_t _KERNPG_TABLE = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY;
static_assert(_KERNPG_TABLE == 0x63);
// 2 MiB leaves of the identity map: the above plus page size and global.
constexpr uint64_t _PAGE_LARGE_EXEC = _KERNPG_TABLE | _PAGE_PSE | _PAGE_GLOBAL;
static_assert(_PAGE_LARGE_EXEC == 0x1e3);

constexpr uint64_t PAGE_SIZE_4K = 0x1000;
constexpr uint64_t PAGE_SIZE_2M = 0x200000;
constexpr uint64_t PAGE_SIZE_1G = 0x40000000;
constexpr uint32_t PTRS_PER_TABLE = 512;

// Exception vectors the image handles
constexpr uint8_t X86_TRAP_NMI = 2;
constexpr uint8_t X86_TRAP_PF = 14;
constexpr uint8_t X86_TRAP_VC = 29;

// Page-fault error code bits (SDM 4.7)
constexpr uint64_t X86_PF_PROT = 1ull << 0;
constexpr uint64_t X86_PF_WRITE = 1ull << 1;
constexpr uint64_t X86_PF_USER = 1ull << 2;
constexpr uint64_t X86_PF_RSVD = 1ull << 3;
constexpr uint64_t X86_PF_INSTR = 1ull << 4;
