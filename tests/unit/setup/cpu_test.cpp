// The CPU check and its vendor work-arounds against a scripted CPUID and MSR file.
#include "tests/unit/setup/setup_fixture.h"

namespace {
constexpr uint32_t REQUIRED_EDX = 0x07008161;
constexpr uint32_t LM = 1u << 29;
constexpr uint32_t SSE = 1u << 25, SSE2 = 1u << 26, CX8 = 1u << 8, PAE = 1u << 6;
constexpr uint32_t fms(uint32_t family, uint32_t model)
{
    return family << 8 | (model & 0xf) << 4 | (model >> 4) << 16;
}
const char* const UNABLE = "";

class SetupCpu : public SetupTest {
protected:
    int validate() { return rm_cpu_validate(); }
    std::string out() { return pc().screen; }
};

TEST_F(SetupCpu, LongModeProcessorWithEveryFeaturePasses)
{
    fake_bios::set_cpu("AuthenticAMD", fms(15, 6), REQUIRED_EDX | 0x10, LM);
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(out(), UNABLE);
    EXPECT_EQ(rm_cpu_state.level, 64);
    EXPECT_TRUE(pc().msr_writes.empty());
}

TEST_F(SetupCpu, ThirtyTwoBitProcessorNamesBothLevels)
{
    for (uint32_t family : {6u, 15u}) {
        SetUp();
        fake_bios::set_cpu("GenuineIntel", fms(family, 2), REQUIRED_EDX & ~PAE, 0);
        EXPECT_EQ(validate(), -1);
        EXPECT_EQ(out(), "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n") << family;
    }
    SetUp();
    fake_bios::set_cpu("GenuineIntel", fms(5, 2), 0x1bf, 0);
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(out(), "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n");
}

TEST_F(SetupCpu, WithoutCpuidTheLevelComesFromTheAlignmentFlag)
{
    pc().cpuid_present = false; // the fake aborts if CPUID runs anyway
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(out(), "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");
    EXPECT_EQ(rm_cpu_state.flags[0], 1u); // the FPU probe's bit alone
    SetUp();
    pc().cpuid_present = false;
    pc().ac_toggles = false;
    pc().fpu_present = false;
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(out(), "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n");
    EXPECT_EQ(rm_cpu_state.flags[0], 0u);
}

TEST_F(SetupCpu, FpuProbeClearsEmulationAndTaskSwitched)
{
    pc().cr0 = 0x1c;
    pc().cpuid_present = false;
    (void)validate();
    EXPECT_EQ(pc().cr0, 0x10u);
}

TEST_F(SetupCpu, AmdMissingSse2TriesTheMsrThenListsIt)
{
    fake_bios::set_cpu("AuthenticAMD", fms(15, 6), REQUIRED_EDX & ~SSE2, LM);
    pc().msrs[0xc0010015] = 0x0000000100008010ull;
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(out(), "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n");
    ASSERT_EQ(pc().msr_writes.size(), 1u);
    EXPECT_EQ(pc().msr_writes[0].first, 0xc0010015u);
    EXPECT_EQ(pc().msr_writes[0].second, 0x0000000100000010ull);
}

TEST_F(SetupCpu, AmdMsrThatUncoversSseAndSse2Passes)
{
    fake_bios::set_cpu("AuthenticAMD", fms(15, 6), REQUIRED_EDX & ~(SSE | SSE2), LM);
    pc().on_wrmsr = [](uint32_t msr, uint64_t v) {
        if (msr == 0xc0010015 && !(v & (1u << 15)))
            pc().cpuid[{1, 0}].d |= SSE | SSE2;
    };
    pc().msrs[0xc0010015] = 1u << 15;
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(rm_cpu_state.level, 64); // the re-read keeps the level
}

TEST_F(SetupCpu, OtherAuthVendorGetsNoMsrWrite)
{
    fake_bios::set_cpu("AuthenticXYZ", fms(15, 6), REQUIRED_EDX & ~SSE2, LM);
    EXPECT_EQ(validate(), -1);
    EXPECT_TRUE(pc().msr_writes.empty());
    EXPECT_EQ(out(), "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n");
}

TEST_F(SetupCpu, CentaurCmpxchg8bWorkaround)
{
    fake_bios::set_cpu("CentaurHauls", fms(6, 9), REQUIRED_EDX & ~CX8, LM);
    pc().msrs[0x1107] = 0x1;
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(pc().msrs[0x1107], 0x83u);
    SetUp();
    fake_bios::set_cpu("CentaurHauls", fms(5, 5), REQUIRED_EDX & ~CX8, LM);
    EXPECT_EQ(validate(), -1);
    EXPECT_TRUE(pc().msr_writes.empty());
    EXPECT_EQ(out(), "This kernel requires the following features not present on the CPU:\r\ncx8 \r\n");
}

TEST_F(SetupCpu, TransmetaUnmasksLeafOneAndRestoresTheMsr)
{
    fake_bios::set_cpu("GenuineTMx86", fms(6, 4), REQUIRED_EDX & ~(CX8 | 1u << 15), LM);
    pc().msrs[0x80860004] = 0x12345678'0000ff00ull;
    pc().on_wrmsr = [](uint32_t msr, uint64_t v) {
        if (msr == 0x80860004 && static_cast<uint32_t>(v) == 0xffffffff)
            pc().cpuid[{1, 0}].d = REQUIRED_EDX;
    };
    EXPECT_EQ(validate(), 0);
    ASSERT_EQ(pc().msr_writes.size(), 2u);
    EXPECT_EQ(pc().msr_writes[0].second, 0x12345678'ffffffffull);
    EXPECT_EQ(pc().msr_writes[1].second, 0x12345678'0000ff00ull);
}

TEST_F(SetupCpu, IntelPaeDisabledModel13NeedsForcepae)
{
    fake_bios::set_cpu("GenuineIntel", fms(6, 13), REQUIRED_EDX & ~PAE, LM);
    set_cmdline("quiet forcepae");
    EXPECT_EQ(validate(), 0);
    EXPECT_EQ(out(), "WARNING: Forcing PAE in CPU flags\r\n");
    EXPECT_TRUE(rm_cpu_state.flags[0] & PAE);

    SetUp();
    fake_bios::set_cpu("GenuineIntel", fms(6, 9), REQUIRED_EDX & ~PAE, LM);
    set_cmdline("quiet forcepaex");
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(out(), "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n"
                     "This kernel requires the following features not present on the CPU:\r\npae \r\n");
}

TEST_F(SetupCpu, ForcepaeCountsAsPresentWithoutAReachableLine)
{
    for (uint32_t line : {0u, 0x100000u}) {
        SetUp();
        fake_bios::set_cpu("GenuineIntel", fms(6, 13), REQUIRED_EDX & ~PAE, LM);
        rm_boot_params.hdr.cmd_line_ptr = line;
        EXPECT_EQ(validate(), 0) << line;
        EXPECT_EQ(out(), "WARNING: Forcing PAE in CPU flags\r\n");
    }
}

TEST_F(SetupCpu, IntelWithoutLongModeGetsNoWorkaround)
{
    fake_bios::set_cpu("GenuineIntel", fms(6, 13), REQUIRED_EDX & ~PAE, 0);
    set_cmdline("forcepae");
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(out(), "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST_F(SetupCpu, IntelOtherModelFailsWithoutWarning)
{
    fake_bios::set_cpu("GenuineIntel", fms(6, 14), REQUIRED_EDX & ~PAE, LM);
    set_cmdline("forcepae");
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(out(), "This kernel requires the following features not present on the CPU:\r\npae \r\n");
}

TEST_F(SetupCpu, SeveralMissingFeaturesInOrder)
{
    fake_bios::set_cpu("AuthenticAMD", fms(15, 6), REQUIRED_EDX & ~(1u | 1u << 15 | SSE), LM);
    EXPECT_EQ(validate(), -1);
    EXPECT_EQ(out(), "This kernel requires the following features not present on the CPU:\r\nfpu cmov sse \r\n");
}

TEST_F(SetupCpu, FeatureWordsOfTheProbe)
{
    fake_bios::set_cpu("AuthenticAMD", fms(15, 0x6b), REQUIRED_EDX, LM, 7, 0x8000001f);
    pc().cpuid[{1, 0}].c = 0x40000000;
    pc().cpuid[{7, 0}] = {0, 0, 0x1234, 0};
    pc().cpuid[{0x80000001, 0}].c = 0x55;
    pc().cpuid[{0x8000001f, 0}] = {0, 0x80000000u, 0, 0};
    rm_read_cpu_features();
    EXPECT_EQ(rm_cpu_state.family, 15);
    EXPECT_EQ(rm_cpu_state.model, 0x6b);
    EXPECT_EQ(rm_cpu_state.flags[4], 0x40000000u);
    EXPECT_EQ(rm_cpu_state.flags[16], 0x1234u);
    EXPECT_EQ(rm_cpu_state.flags[6], 0x55u);
    EXPECT_EQ(rm_cpu_state.flags[8], 0x10u);
    EXPECT_EQ(std::string(rm_cpu_state.vendor, 12), "AuthenticAMD");
}

} // namespace
