// State of the SEV guest support shared by its files. Everything written before the image moves
// lives in initialised data, so it travels with the copy.
#pragma once

#include <stdint.h>

constexpr uint64_t SEV_STATUS_SEV = 1u << 0;
constexpr uint64_t SEV_STATUS_ES = 1u << 1;
constexpr uint64_t SEV_STATUS_SNP = 1u << 2;
// Every SEV_STATUS bit but 0, 1, 2, 7, 8, 9, 14, 17 and 23.
constexpr uint64_t SNP_UNSUPPORTED_FEATURES = 0xffffffffff7dbc78ull;

constexpr uint32_t CPUID_EXT_MAX = 0x80000000;
constexpr uint32_t CPUID_SEV_LEAF = 0x8000001f;
constexpr uint32_t CPUID_SEV_SUPPORTED = 1u << 1;
constexpr uint32_t CPUID_SVSM_PRESENT = 1u << 28;
constexpr uint32_t CPUID_CBIT_MASK = 0x3f;

extern uint16_t ghcb_protocol_version;
extern uint8_t svsm_vmpl;
extern uint64_t svsm_caa_phys;
extern uint64_t svsm_ca_ptr;
extern uint8_t snp_active_known;
