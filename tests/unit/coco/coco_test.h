// Shared fixture of the SEV guest tests: the fake processor, physical memory and hypervisor,
// every SEV global back at its start value, and doubles for the decompressor calls.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "coco/ghcb.h"
#include "coco/hv.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_state.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hv/fake_hv.h"
#include "tests/fakes/phys/fake_phys.h"

namespace coco_test {

// What the doubles of the decompressor saw, and what they answer.
struct doubles {
    std::vector<std::string> fatal_messages;
    std::vector<uint64_t> clear_enc, set_enc, clear_present;
    int clear_enc_result = 0, set_enc_result = 0, clear_present_result = 0;
    std::vector<std::pair<uint64_t, uint64_t>> mapped;
};
doubles& seen();
void reset_all();

// A processor whose CPUID reports SEV with the C-bit at cbit.
void sev_cpu(uint32_t cbit = 51, uint32_t extra_8000001f_eax = 0);
// RDRAND in CPUID (feature 158), on the qemu64 model unless a model is loaded.
void cpu_with_rdrand();

// The boot GHCB page as its set-up leaves it for the hypervisor: mapped decrypted, shared in the
// RMP and registered. ghcb_in_use() also publishes it in boot_ghcb.
void share_ghcb_page();
void ghcb_in_use();

// Installs an SNP CPUID table of these entries, as the set-up copies the firmware's page.
void cpuid_table_with(std::initializer_list<snp_cpuid_fn> entries);

inline uint64_t ghcb_address() { return ghcb_page_address(&boot_ghcb_page); }

} // namespace coco_test

class CocoTest : public ::testing::Test {
protected:
    void SetUp() override { coco_test::reset_all(); }
    void TearDown() override { coco_test::reset_all(); }
};

// The statement ends in one termination request with reason (set, code) and halts.
#define EXPECT_TERMINATES(statement, set_, code_)                        \
    do {                                                                 \
        EXPECT_HALTS(statement);                                         \
        const auto& terms_ = ::fake_hv::hv().terminations;               \
        ASSERT_EQ(1u, terms_.size()) << "termination requests";          \
        EXPECT_EQ(uint32_t(set_), terms_.back().set) << "reason set";    \
        EXPECT_EQ(uint32_t(code_), terms_.back().code) << "reason code"; \
    } while (0)
