// The shared CPU feature words, probed once on first use.
#pragma once

#include <stdint.h>

constexpr int CPU_FEATURE_WORDS = 22;

struct cpu_features {
    char vendor[12];
    int32_t level;
    int32_t family;
    int32_t model;
    uint32_t flags[CPU_FEATURE_WORDS];
};

// Feature n is bit n % 32 of flags[n / 32].
constexpr int X86_FEATURE_FPU = 0 * 32 + 0;
constexpr int X86_FEATURE_TSC = 0 * 32 + 4;
constexpr int X86_FEATURE_RDRAND = 4 * 32 + 30;
// CPUID 0x8000001F EBX bit 31: page-state changes need no cache flush for coherency.
constexpr int X86_FEATURE_COHERENCY_SFW_NO = 8 * 32 + 4;

extern cpu_features cpu_feature_words;
extern uint8_t cpu_feature_words_probed;

[[nodiscard]] bool cpu_has_feature(int n);
void probe_cpu_features();
void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
// True when every EFLAGS bit in mask can be toggled.
[[nodiscard]] bool eflags_bit_changeable(uint64_t mask);
