// CPUID for SEV guests: the SNP table lookup with its range rules and fix-ups, the XSAVE size,
// and the hypervisor queries through the MSR protocol and the GHCB.
#include <initializer_list>

#include "coco_test.h"

namespace {

// Drives the table lookup directly. Each test fills the table by hand and compares the returned
// registers with what the fake processor and the fake hypervisor would answer.
class SevCpuid : public CocoTest {
protected:
    void SetUp() override
    {
        CocoTest::SetUp();
        ghcb_protocol_version = 2;
    }
    void table(std::initializer_list<snp_cpuid_fn> entries) { coco_test::cpuid_table_with(entries); }
    // The two feature masks come last as arguments because most entries keep the defaults, but
    // they go in front of the registers in the entry itself.
    static snp_cpuid_fn entry(uint32_t fn, uint32_t sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                              uint64_t xcr0 = 1, uint64_t xss = 0)
    {
        return {fn, sub, xcr0, xss, a, b, c, d, 0};
    }
    // The registers start as 0xdead, so a register left alone can be told from one set to zero.
    // Without a page, questions to the hypervisor go through the MSR protocol; with a shared GHCB
    // page they go through that page.
    cpuid_leaf lookup(uint32_t fn, uint32_t sub, int expected = 0, ghcb* page = nullptr)
    {
        cpuid_leaf leaf = {fn, sub, 0xdead, 0xdead, 0xdead, 0xdead};
        es_em_ctxt ctxt{};
        EXPECT_EQ(expected, snp_cpuid_table_emulate(page, &ctxt, &leaf)) << std::hex << fn << "/" << sub;
        return leaf;
    }
    static void expect_regs(const cpuid_leaf& leaf, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        EXPECT_EQ(a, leaf.eax);
        EXPECT_EQ(b, leaf.ebx);
        EXPECT_EQ(c, leaf.ecx);
        EXPECT_EQ(d, leaf.edx);
    }
    // MSR protocol requests count here too, so zero means that the lookup was answered without
    // leaving the guest.
    unsigned hypervisor_requests() { return fake_hv::hv().vmgexits; }
};

TEST_F(SevCpuid, WithoutTableTheLeafIsUntouched)
{
    cpuid_leaf leaf = lookup(1, 0, CPUID_ENOTABLE);
    expect_regs(leaf, 0xdead, 0xdead, 0xdead, 0xdead);
}

TEST_F(SevCpuid, MaximaAreRecordedFromTheLastEntryOfEachRange)
{
    // Function 0 appears twice, with 0x7 and then 0x10. The later one sets the maximum, unlike the
    // XSAVE feature entries further down, where the first one counts.
    table({entry(0, 0, 0x7, 0, 0, 0), entry(0x40000000, 0, 0x40000010, 0, 0, 0), entry(0, 0, 0x10, 0, 0, 0),
           entry(0x80000000, 0, 0x80000021, 0, 0, 0)});
    EXPECT_EQ(0x10u, cpuid_std_max);
    EXPECT_EQ(0x40000010u, cpuid_hyp_max);
    EXPECT_EQ(0x80000021u, cpuid_ext_max);
}

struct range_case {
    uint32_t fn;
    bool in_range;
};

TEST_F(SevCpuid, AbsentFunctionsAreZeroInsideAndOutsideTheAnnouncedRanges)
{
    table({entry(0, 0, 0x10, 0, 0, 0), entry(0x40000000, 0, 0x40000001, 0, 0, 0),
           entry(0x80000000, 0, 0x80000008, 0, 0, 0)});
    // The values sit on both sides of each announced maximum, such as 0x40000001 and 0x40000002,
    // or just below the start of a range. The table has no entry for them, so zeros are due either
    // way.
    const range_case cases[] = {{5, true},          {0x11, false},       {0x3fffffff, false},
                                {0x40000001, true}, {0x40000002, false}, {0x7fffffff, false},
                                {0x80000008, true}, {0x80000009, false}, {0xffffffff, false}};
    for (const auto& c : cases) {
        expect_regs(lookup(c.fn, 0), 0, 0, 0, 0);
        // The counter is not reset between the cases, so one forwarded function would also fail
        // those after it.
        EXPECT_EQ(0u, hypervisor_requests()) << std::hex << c.fn;
    }
}

TEST_F(SevCpuid, LeafBTakesTheX2apicIdFromTheHypervisorOnlyInRange)
{
    fake_cpu::load_model("EPYC-Milan");
    fake_cpu::set_cpuid(0xb, 0, {1, 2, 0x100, 0x42});
    table({entry(0, 0, 0x10, 0, 0, 0)});
    // The table has no entry for 0xb. EAX, EBX and ECX are therefore zero although the hypervisor
    // offers 1, 2 and 0x100; EDX alone is taken over.
    expect_regs(lookup(0xb, 1), 0, 0, 0, 0x42);
    ASSERT_EQ(4u, fake_hv::hv().msr_requests.size()); // through the MSR protocol: sub-function 0
    EXPECT_EQ(0xbull << 32 | 0x004, fake_hv::hv().msr_requests[0]);

    coco_test::reset_all();
    // With a maximum of 0xa, function 0xb is out of range, and the hypervisor must not be asked
    // for the x2APIC ID either.
    table({entry(0, 0, 0xa, 0, 0, 0)});
    expect_regs(lookup(0xb, 0), 0, 0, 0, 0);
    EXPECT_EQ(0u, hypervisor_requests());
}

TEST_F(SevCpuid, SubFunctionsMatchOnlyForIndexedFunctions)
{
    table({entry(0, 0, 0x10, 0, 0, 0), entry(7, 0, 0, 0x11, 0x22, 0x33), entry(0x80000000, 0, 0x80000008, 0, 0, 0),
           entry(0x80000001, 0, 1, 2, 3, 4)});
    // Function 7 is indexed, so 7/1 does not fall back to the entry for 7/0. Function 0x80000001
    // is not, so sub-function 5 is ignored and its entry still matches.
    expect_regs(lookup(7, 1), 0, 0, 0, 0);
    expect_regs(lookup(7, 0), 0, 0x11, 0x22, 0x33);
    expect_regs(lookup(0x80000001, 5), 1, 2, 3, 4);
}

TEST_F(SevCpuid, OspkeFollowsCr4Pke)
{
    // Bit 4 of ECX has to follow CR4 in both directions: 0x11 becomes 0x01 with PKE clear, and
    // further down 0x01 becomes 0x11 with PKE set.
    table({entry(7, 0, 0, 0, 0x10 | 0x1, 0)});
    fake_cpu::cpu().cr4 &= ~X86_CR4_PKE;
    EXPECT_EQ(0x1u, lookup(7, 0).ecx);
    table({entry(7, 0, 0, 0, 0x1, 0)});
    fake_cpu::cpu().cr4 |= X86_CR4_PKE;
    EXPECT_EQ(0x11u, lookup(7, 0).ecx);
}

TEST_F(SevCpuid, LeafOneTakesApicIdAndApicBitFromTheHypervisor)
{
    fake_cpu::load_model("EPYC-Milan");
    fake_cpu::set_cpuid(1, fake_cpu::ANY_SUBLEAF, {0x00a00f11, 0x07000800, 0, 1u << 9});
    // The top byte of EBX and bit 9 of EDX differ from the hypervisor's answer. 0x00ff0800 and
    // 0x07000800 give 0x07ff0800, and bit 9, cleared here, can only come back from the hypervisor.
    table({entry(1, 0, 0x00a00f11, 0x00ff0800, 1u << 27, 0x178bfbff & ~(1u << 9))});
    fake_cpu::cpu().cr4 &= ~X86_CR4_OSXSAVE;
    cpuid_leaf leaf = lookup(1, 0);
    EXPECT_EQ(0x07ff0800u, leaf.ebx);
    EXPECT_EQ(1u << 27, leaf.ecx) << "OSXSAVE from the table is kept";
    EXPECT_EQ(0x178bfbffu, leaf.edx);

    // Now the table lacks bit 27 and CR4 has OSXSAVE, so the bit is added. Unlike bit 4 of
    // function 7, it is not removed when CR4 lacks the flag.
    table({entry(1, 0, 0, 0, 0, 0)});
    fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
    EXPECT_EQ(1u << 27, lookup(1, 0).ecx);
}

TEST_F(SevCpuid, ExtendedApicIdComesFromTheHypervisorThroughTheGhcb)
{
    fake_cpu::load_model("EPYC-Milan");
    fake_cpu::set_cpuid(0x8000001e, fake_cpu::ANY_SUBLEAF, {0x12, 0x345, 0x678, 0x9});
    table({entry(0x8000001e, 0, 0xaa, 0xbbbbbb00, 0xcccccc00, 0xdd)});
    coco_test::share_ghcb_page();
    cpuid_leaf leaf = lookup(0x8000001e, 0, 0, &boot_ghcb_page);
    // EAX is replaced whole, and EBX and ECX only in their low byte: 0xbbbbbb00 with 0x345 gives
    // 0xbbbbbb45. EDX stays 0xdd from the table, not the 0x9 offered.
    expect_regs(leaf, 0x12, 0xbbbbbb45, 0xcccccc78, 0xdd);
    // One GHCB exit brings back all four registers, where the MSR protocol needs four requests.
    ASSERT_EQ(1u, fake_hv::hv().exits.size());
    EXPECT_EQ(SVM_EXIT_CPUID, fake_hv::hv().exits[0].exit_code);
    EXPECT_EQ(0x8000001eu, fake_hv::hv().exits[0].rax);
    EXPECT_EQ(1u, fake_hv::hv().exits[0].xcr0) << "CR4.OSXSAVE clear: XCR0 is reported as 1";
}

TEST_F(SevCpuid, XsaveSizeOfTheEnabledFeatures)
{
    fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
    fake_cpu::cpu().xcr0 = 0x7;
    // The last argument marks the 0xd/0 entry as computed for XCR0 7, so it is passed over. EBX is
    // still worked out from the feature entry: offset 576 plus size 256 is 832.
    table({entry(0, 0, 0xd, 0, 0, 0), entry(0xd, 0, 0x7, 0x240, 0x340, 0, 7), entry(0xd, 2, 256, 576, 0, 0)});
    cpuid_leaf leaf = lookup(0xd, 0);
    EXPECT_EQ(0u, leaf.eax) << "only entries computed for XCR0 1 or 3 serve 0xD/0";
    EXPECT_EQ(832u, leaf.ebx);

    table({entry(0, 0, 0xd, 0, 0, 0), entry(0xd, 0, 0x7, 0x240, 0x340, 0, 3), entry(0xd, 2, 256, 576, 0, 0)});
    leaf = lookup(0xd, 0);
    EXPECT_EQ(0x7u, leaf.eax);
    EXPECT_EQ(832u, leaf.ebx);
}

TEST_F(SevCpuid, XsaveSizeFailsForAnEnabledFeatureWithoutEntry)
{
    fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
    // Bit 9 is enabled but has no 0xd/9 entry. The lookup has to fail, since a size that left this
    // state out would be too small for the save area.
    fake_cpu::cpu().xcr0 = 0x207;
    table({entry(0xd, 0, 0x7, 0x240, 0x340, 0, 3), entry(0xd, 2, 256, 576, 0, 0)});
    lookup(0xd, 0, CPUID_EINVAL);
}

TEST_F(SevCpuid, CompactedSizeAddsSupervisorStateWhenXsavesIsThere)
{
    fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
    fake_cpu::cpu().xcr0 = 0x7;
    fake_cpu::cpu().msrs[0xda0] = 1ull << 11;
    // Bit 11 of the MSR above brings in entry 0xd/11 with its size 16, so the sum is 576 + 256 +
    // 16 = 848. The second 0xd/2 entry would give 1591 if it were used.
    table({entry(0xd, 1, 0xf, 0, 0, 0), entry(0xd, 2, 256, 576, 0, 0), entry(0xd, 11, 16, 0, 1, 0),
           entry(0xd, 2, 999, 0, 0, 0)});
    EXPECT_EQ(0x240u + 256 + 16, lookup(0xd, 1).ebx) << "the first entry per feature counts";

    // EAX now has bit 0 alone, and the entry for enabled feature 2 is gone as well, so an error is
    // due instead of a size.
    table({entry(0xd, 1, 0x1, 0, 0, 0)});
    lookup(0xd, 1, CPUID_EINVAL);
}

TEST_F(SevCpuid, MsrProtocolAsksOneRegisterPerRequest)
{
    fake_cpu::load_model("EPYC-Milan");
    cpuid_leaf leaf = {0x80000008, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, ghcb_msr_cpuid(&leaf));
    const cpuid_regs want = cpuid(0x80000008, 0);
    expect_regs(leaf, want.eax, want.ebx, want.ecx, want.edx);
    const auto& requests = fake_hv::hv().msr_requests;
    ASSERT_EQ(4u, requests.size());
    // The function is in the upper half, the register number in bits 30 and 31 and the request
    // code at the bottom. For EBX, number 1, that makes 0x8000000840000004.
    for (uint64_t reg = 0; reg < 4; reg++)
        EXPECT_EQ((0x80000008ull << 32) | (reg << 30) | 0x004, requests[reg]);
}

TEST_F(SevCpuid, MsrProtocolRefusesSubFunctionsAndBadAnswers)
{
    // The request has no room for a sub-function, so a non-zero one is refused before anything is
    // sent.
    cpuid_leaf leaf = {4, 1, 0, 0, 0, 0};
    EXPECT_EQ(CPUID_EINVAL, ghcb_msr_cpuid(&leaf));
    EXPECT_EQ(0u, hypervisor_requests());
    leaf = {4, 0, 0, 0, 0, 0};
    fake_hv::hv().cpuid_msr_bad_response = true;
    EXPECT_EQ(CPUID_EIO, ghcb_msr_cpuid(&leaf));
    // The first bad answer ends the query; the other three registers are not asked for.
    EXPECT_EQ(1u, hypervisor_requests());
}

TEST_F(SevCpuid, HypervisorFailuresTerminateWithReasonFive)
{
    cpuid_leaf leaf = {4, 1, 0, 0, 0, 0};
    EXPECT_TERMINATES(sev_cpuid_from_hypervisor(nullptr, nullptr, &leaf), 1, 5);

    SetUp();
    coco_test::share_ghcb_page();
    // Clearing this byte withdraws the mark that RBX was filled in. An answer without it must not
    // be used, even if the field holds a plausible value.
    fake_hv::hv().on_exit = [](ghcb& page) { page.save.valid_bitmap[GHCB_BIT_RBX / 8] = 0; };
    leaf = {1, 0, 0, 0, 0, 0};
    es_em_ctxt ctxt{};
    EXPECT_TERMINATES(sev_cpuid_from_hypervisor(&boot_ghcb_page, &ctxt, &leaf), 1, 5);

    SetUp();
    coco_test::share_ghcb_page();
    fake_hv::hv().on_exit = [](ghcb& page) { page.save.sw_exit_info_1 = 2; };
    EXPECT_TERMINATES(sev_cpuid_from_hypervisor(&boot_ghcb_page, &ctxt, &leaf), 1, 5);
}

TEST_F(SevCpuid, GhcbQueryPassesSubFunctionAndXcr0)
{
    fake_cpu::load_model("EPYC-Milan");
    fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
    // With CR4.OSXSAVE set, the request carries the real XCR0 instead of the fixed 1 seen in the
    // extended APIC ID test.
    fake_cpu::cpu().xcr0 = 0x7;
    coco_test::share_ghcb_page();
    cpuid_leaf leaf = {7, 0, 0, 0, 0, 0};
    es_em_ctxt ctxt{};
    sev_cpuid_from_hypervisor(&boot_ghcb_page, &ctxt, &leaf);
    const cpuid_regs want = cpuid(7, 0);
    expect_regs(leaf, want.eax, want.ebx, want.ecx, want.edx);
    const auto& e = fake_hv::hv().exits.at(0);
    EXPECT_EQ(7u, e.rax);
    EXPECT_EQ(0u, e.rcx);
    EXPECT_EQ(7u, e.xcr0);
}

} // namespace
