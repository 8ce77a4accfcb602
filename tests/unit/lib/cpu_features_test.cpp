#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/cpu_features.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

class CpuFeatures : public ::testing::Test {
protected:
    void SetUp() override { reprobe_as("qemu64"); }
    // Loads a model and forgets the earlier probe. Without clearing the probed mark, the next
    // query would answer from the words of the previous model.
    void reprobe_as(const std::string& model)
    {
        fake_cpu::load_model(model);
        cpu_feature_words = {};
        cpu_feature_words_probed = 0;
    }
    uint32_t leaf1_ecx() { return fake_cpu::cpu().cpuid_table.at({1, fake_cpu::ANY_SUBLEAF}).ecx; }
};

// The CPUID log must not grow after the first query, neither through another query nor through an
// explicit probe. The single fninit shows that the FPU test is not repeated either.
TEST_F(CpuFeatures, ProbesOnceAcrossQueries)
{
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_TSC));
    const size_t after_first = fake_cpu::cpu().cpuid_log.size();
    EXPECT_GT(after_first, 0u);
    EXPECT_FALSE(cpu_has_feature(X86_FEATURE_RDRAND));
    probe_cpu_features();
    EXPECT_EQ(fake_cpu::cpu().cpuid_log.size(), after_first);
    EXPECT_EQ(fake_cpu::cpu().fninit_calls, 1u);
}

TEST_F(CpuFeatures, RecordedModels)
{
    const struct {
        const char* model;
        const char* vendor;
        int family, model_number;
        bool rdrand, tsc;
    } cases[] = {
        {"qemu64", "AuthenticAMD", 15, 0x6b, false, true}, {"Skylake-Client", "GenuineIntel", 6, 0x5e, true, true},
        {"EPYC-Milan", "AuthenticAMD", 15, 1, true, true}, {"486", "GenuineIntel", 4, 8, false, false},
        {"max", "AuthenticAMD", 15, 0x6b, true, true},
    };
    for (const auto& c : cases) {
        reprobe_as(c.model);
        EXPECT_EQ(cpu_has_feature(X86_FEATURE_RDRAND), c.rdrand) << c.model;
        EXPECT_EQ(cpu_has_feature(X86_FEATURE_TSC), c.tsc) << c.model;
        EXPECT_TRUE(cpu_has_feature(X86_FEATURE_FPU)) << c.model;
        EXPECT_FALSE(cpu_has_feature(X86_FEATURE_COHERENCY_SFW_NO)) << c.model;
        EXPECT_EQ(std::string(cpu_feature_words.vendor, 12), c.vendor) << c.model;
        EXPECT_EQ(cpu_feature_words.family, c.family) << c.model;
        EXPECT_EQ(cpu_feature_words.level, c.family) << c.model;
        EXPECT_EQ(cpu_feature_words.model, c.model_number) << c.model;
    }
    reprobe_as("486");
    probe_cpu_features();
    // The 486 answers leaf 0x80000000 with its leaf 1, which is no extended limit.
    EXPECT_EQ(fake_cpu::cpuid_count(0x80000001), 0u);
    EXPECT_EQ(fake_cpu::cpuid_count(7), 0u);
}

// These words are unmodified copies of CPUID registers, for example word 4 from leaf 1 ECX and
// word 16 from leaf 7 ECX. The words in the closing loop must stay zero for this model.
TEST_F(CpuFeatures, WordsComeFromTheirLeaves)
{
    reprobe_as("EPYC-Milan");
    probe_cpu_features();
    const auto& t = fake_cpu::cpu().cpuid_table;
    EXPECT_EQ(cpu_feature_words.flags[0], t.at({1, fake_cpu::ANY_SUBLEAF}).edx);
    EXPECT_EQ(cpu_feature_words.flags[4], t.at({1, fake_cpu::ANY_SUBLEAF}).ecx);
    EXPECT_EQ(cpu_feature_words.flags[16], t.at({7, 0}).ecx);
    EXPECT_EQ(cpu_feature_words.flags[1], t.at({0x80000001, fake_cpu::ANY_SUBLEAF}).edx);
    EXPECT_EQ(cpu_feature_words.flags[6], t.at({0x80000001, fake_cpu::ANY_SUBLEAF}).ecx);
    for (int w : {2, 3, 5, 7, 8, 9, 15, 17, 21})
        EXPECT_EQ(cpu_feature_words.flags[w], 0u) << "word " << w;
}

TEST_F(CpuFeatures, RdrandFollowsLeafOneEcxBit30)
{
    for (bool on : {false, true}) {
        reprobe_as("qemu64");
        fake_cpu::set_cpuid_bit(1, fake_cpu::ANY_SUBLEAF, 'c', 30, on);
        // Feature numbers are word * 32 + bit, so 158 = 4 * 32 + 30 is bit 30 of word 4.
        EXPECT_EQ(cpu_has_feature(158), on);
    }
}

// With 0 as the highest basic leaf, neither leaf 1 nor leaf 7 may be asked. Word 0 then holds just
// bit 0, which comes from the FPU probe rather than from CPUID.
TEST_F(CpuFeatures, MaximumBasicLeafZeroLeavesOnlyTheFpuBit)
{
    fake_cpu::set_cpuid(0, fake_cpu::ANY_SUBLEAF, {0, 0x68747541, 0x444d4163, 0x69746e65});
    probe_cpu_features();
    EXPECT_EQ(cpu_feature_words.flags[0], 1u);
    EXPECT_EQ(cpu_feature_words.flags[4], 0u);
    EXPECT_EQ(fake_cpu::cpuid_count(1), 0u);
    EXPECT_EQ(fake_cpu::cpuid_count(7), 0u);
}

// A reported maximum of 0x10000 is refused for leaf 1 but still satisfies the check for leaf 7, so
// the two leaves must not share one range test.
TEST_F(CpuFeatures, GarbageMaximumBasicLeafSkipsLeafOneButReadsLeafSeven)
{
    fake_cpu::set_cpuid(0, fake_cpu::ANY_SUBLEAF, {0x10000, 0, 0, 0});
    fake_cpu::set_cpuid(7, 0, {0, 0, 0xabcd, 0});
    probe_cpu_features();
    EXPECT_EQ(fake_cpu::cpuid_count(1), 0u);
    EXPECT_EQ(cpu_feature_words.flags[16], 0xabcdu);
    EXPECT_EQ(cpu_feature_words.flags[0], 1u);
}

TEST_F(CpuFeatures, EncryptionLeafOnlyWithinTheExtendedLimit)
{
    const struct {
        uint32_t max_extended;
        bool ebx31;
        bool queried, feature;
    } cases[] = {
        {0x8000001e, true, false, false}, {0x8000001f, true, true, true}, {0x80000021, true, true, true},
        {0x8000001f, false, true, false}, {0x80010000, true, true, true}, // out of range for 0x80000001 but still >=
                                                                          // 0x8000001f
    };
    for (const auto& c : cases) {
        reprobe_as("qemu64");
        fake_cpu::set_cpuid(0x80000000, fake_cpu::ANY_SUBLEAF, {c.max_extended, 0, 0, 0});
        fake_cpu::set_cpuid(0x8000001f, 0, {0x2, c.ebx31 ? 0x80000033u : 0x33u, 0, 0});
        EXPECT_EQ(cpu_has_feature(260), c.feature) << std::hex << c.max_extended;
        EXPECT_EQ(fake_cpu::cpuid_count(0x8000001f) == 1, c.queried) << std::hex << c.max_extended;
    }
    // 0x80010000 lies outside 0x80000001..0x8000ffff: leaf 0x80000001 is not read.
    EXPECT_EQ(fake_cpu::cpuid_count(0x80000001), 0u);
}

// Both bits go away in one CR0 write and are not put back afterwards. PE surviving shows that the
// other bits are kept.
TEST_F(CpuFeatures, FpuProbeClearsEmAndTsForGood)
{
    fake_cpu::cpu().cr0 |= X86_CR0_EM | X86_CR0_TS;
    probe_cpu_features();
    EXPECT_EQ(fake_cpu::cpu().cr0 & (X86_CR0_EM | X86_CR0_TS), 0u);
    ASSERT_EQ(fake_cpu::cpu().cr_writes.size(), 1u);
    EXPECT_TRUE(fake_cpu::cpu().cr0 & X86_CR0_PE);
}

// With EM and TS already clear there is nothing to change, so the probe must leave CR0 alone.
TEST_F(CpuFeatures, CleanCr0IsNotWritten)
{
    probe_cpu_features();
    EXPECT_TRUE(fake_cpu::cpu().cr_writes.empty());
}

TEST_F(CpuFeatures, NoCpuidLeavesOnlyTheFpuBit)
{
    // A fixed ID flag means the processor has no CPUID instruction, so the probe must not execute
    // it. The FPU bit still appears because it is found by testing the FPU itself.
    fake_cpu::cpu().changeable_flags &= ~X86_EFLAGS_ID;
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_FPU));
    EXPECT_FALSE(cpu_has_feature(X86_FEATURE_TSC));
    EXPECT_TRUE(fake_cpu::cpu().cpuid_log.empty());
}

TEST_F(CpuFeatures, NoFpuStillTakesLeafOneEdxWhole)
{
    fake_cpu::cpu().fpu_present = false;
    fake_cpu::set_cpuid_bit(1, fake_cpu::ANY_SUBLEAF, 'd', 0, false);
    EXPECT_FALSE(cpu_has_feature(X86_FEATURE_FPU));
    // Reloading the model brings back bit 0 of leaf 1 EDX, which was cleared above. The feature is
    // now reported although the FPU probe finds none.
    reprobe_as("qemu64");
    fake_cpu::cpu().fpu_present = false;
    EXPECT_TRUE(cpu_has_feature(X86_FEATURE_FPU)); // leaf 1 EDX replaces word 0
}

// Word 21 is the last one, so 704 = 22 * 32 is the first number past the end; such numbers must be
// refused before they index the array.
TEST_F(CpuFeatures, OutOfRangeFeatureNumbersAreFalse)
{
    EXPECT_FALSE(cpu_has_feature(-1));
    EXPECT_FALSE(cpu_has_feature(704));
    EXPECT_FALSE(cpu_has_feature(1 << 30));
}

TEST(EflagsBitChangeable, RestoresTheFlags)
{
    fake_cpu::reset();
    // The helper has to toggle flags to find out, so the old value is kept to prove it puts them
    // back.
    const uint64_t before = fake_cpu::cpu().rflags;
    EXPECT_TRUE(eflags_bit_changeable(X86_EFLAGS_ID));
    EXPECT_TRUE(eflags_bit_changeable(X86_EFLAGS_AC | X86_EFLAGS_ID));
    EXPECT_EQ(fake_cpu::cpu().rflags, before);
    fake_cpu::cpu().changeable_flags &= ~X86_EFLAGS_AC;
    EXPECT_FALSE(eflags_bit_changeable(X86_EFLAGS_AC));
    EXPECT_TRUE(eflags_bit_changeable(X86_EFLAGS_AC | X86_EFLAGS_ID)); // any bit of the mask
}

TEST(CpuidQuery, StoresAllFourRegisters)
{
    fake_cpu::reset();
    // Four different values reveal any mix-up between the output pointers, and the log entry
    // confirms that leaf and subleaf are passed in that order.
    fake_cpu::set_cpuid(0x21, 3, {1, 2, 3, 4});
    uint32_t a, b, c, d;
    cpuid_query(0x21, 3, &a, &b, &c, &d);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(d, 4u);
    EXPECT_EQ(fake_cpu::cpu().cpuid_log.back(), std::make_pair(0x21u, 3u));
}

} // namespace
