// SNP page validation and page-state changes: PVALIDATE at VMPL 0, the SVSM below it (MSR
// protocol and GHCB), the two single-page changes and range acceptance.
#include "coco/snp_pages.h"
#include "coco_test.h"
#include "include/phys.h"
#include "lib/cpu_features.h"

using coco_test::seen;

namespace {

constexpr uint64_t PAGE = 0x100000;
constexpr uint64_t CAA = 0x30000;
// Stands for the value that the GHCB MSR had before. The MSR protocol uses the same register for
// its requests, so each function has to put this back.
constexpr uint64_t SAVED_MSR = 0xabc000;

class SnpPages : public CocoTest {
protected:
    void SetUp() override
    {
        // The status and the version are set directly, so the page functions run without the SEV
        // set-up before them.
        CocoTest::SetUp();
        sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
        ghcb_protocol_version = 2;
        fake_hv::hv().ghcb_msr = SAVED_MSR;
    }
    // A non-zero svsm_vmpl sends validation to the SVSM instead of PVALIDATE. The pointer and the
    // physical address are the same because memory is identity mapped here.
    void use_svsm()
    {
        svsm_vmpl = 2;
        svsm_caa_phys = svsm_ca_ptr = CAA;
        fake_hv::hv().svsm_caa_msr = CAA; // the calling area the SVSM knows
    }
    // CPUID 0x8000001F EBX bit 31: the processor keeps the caches coherent, nothing is read back.
    static void coherent_cpu()
    {
        fake_cpu::load_model("EPYC-Milan");
        auto ext = cpuid(0x80000000, 0);
        // The extended maximum has to cover 0x8000001f, or a feature scan would not get as far as
        // bit 31 below.
        ext.eax = 0x80000021;
        fake_cpu::set_cpuid(0x80000000, fake_cpu::ANY_SUBLEAF, ext);
        fake_cpu::set_cpuid(0x8000001f, fake_cpu::ANY_SUBLEAF, {0x3, 51 | (1u << 31), 0, 0});
    }
    // The operations in their order, with s for a page-state change and p for PVALIDATE.
    std::string ops() { return std::string(fake_hv::hv().page_ops.begin(), fake_hv::hv().page_ops.end()); }
};

TEST_F(SnpPages, WithoutSnpNothingHappens)
{
    sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES;
    snp_page_make_private(PAGE);
    snp_page_make_shared(PAGE);
    EXPECT_EQ("", ops());
    EXPECT_EQ(0u, fake_hv::hv().vmgexits);
}

TEST_F(SnpPages, PrivateIsStateChangeThenValidation)
{
    // The offset 0x123 shows the rounding: the state change names the page start, while PVALIDATE
    // gets the address as it was passed. The state change comes first because only a page assigned
    // to the guest can be validated.
    snp_page_make_private(PAGE + 0x123);
    EXPECT_EQ("sp", ops());
    ASSERT_EQ(1u, fake_hv::hv().msr_requests.size());
    EXPECT_EQ(PAGE | (1ull << 52) | 0x014, fake_hv::hv().msr_requests[0]);
    const auto& v = fake_hv::hv().pvalidates.at(0);
    EXPECT_EQ(PAGE + 0x123, v.va);
    EXPECT_EQ(0u, v.page_size);
    EXPECT_TRUE(v.validate);
    EXPECT_EQ(SAVED_MSR, fake_hv::hv().ghcb_msr) << "the GHCB MSR keeps its value";
}

TEST_F(SnpPages, SharedIsRescissionThenStateChange)
{
    // The page has to count as validated beforehand, since withdrawing a validation that is not
    // there changes nothing and is treated as a failure. It is withdrawn while the page still
    // belongs to the guest.
    fake_hv::hv().validated.insert(PAGE);
    snp_page_make_shared(PAGE);
    EXPECT_EQ("ps", ops());
    EXPECT_FALSE(fake_hv::hv().pvalidates.at(0).validate);
    EXPECT_EQ(PAGE | (2ull << 52) | 0x014, fake_hv::hv().msr_requests.at(0));
    EXPECT_EQ(SAVED_MSR, fake_hv::hv().ghcb_msr);
}

TEST_F(SnpPages, FailuresTerminate)
{
    struct failure {
        const char* name;
        void (*arrange)();
        uint32_t code;
    };
    const failure cases[] = {
        {"state change refused", [] { fake_hv::hv().psc_error = 3; }, 1},
        {"state change answer code", [] { fake_hv::hv().psc_bad_code = true; }, 1},
        {"pvalidate error", [] { fake_hv::hv().pvalidate_rc = 6; }, 2},
    };
    for (const auto& c : cases) {
        coco_test::reset_all();
        SetUp();
        c.arrange();
        SCOPED_TRACE(c.name);
        EXPECT_TERMINATES(snp_page_make_private(PAGE), 1, c.code);
    }
}

TEST_F(SnpPages, ValidatingAValidatedPageTerminates)
{
    // PVALIDATE of a page that already has the requested state reports no change.
    EXPECT_NO_HALT(snp_page_validate_4k(PAGE, PAGE, true));
    EXPECT_TERMINATES(snp_page_validate_4k(PAGE, PAGE, true), 1, 2);
}

TEST_F(SnpPages, AcceptRangeHandlesEveryStartedPage)
{
    snp_accept_range(PAGE, PAGE);
    EXPECT_EQ("", ops());
    snp_accept_range(PAGE + 0x2000, PAGE);
    EXPECT_EQ("", ops());
    // A single byte is enough to accept its whole page. The end is exclusive: from 0x1000 to
    // 0x4000 makes three pages, each changed and validated before the next.
    snp_accept_range(PAGE, PAGE + 1);
    EXPECT_EQ("sp", ops());
    fake_hv::hv().page_ops.clear();
    fake_hv::hv().psc_requests.clear();
    snp_accept_range(PAGE + 0x1000, PAGE + 0x4000);
    EXPECT_EQ("spspsp", ops());
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {PAGE + 0x1000, 1}, {PAGE + 0x2000, 1}, {PAGE + 0x3000, 1}};
    EXPECT_EQ(want, fake_hv::hv().psc_requests);
}

TEST_F(SnpPages, AcceptRangeEndingAtTheTopStops)
{
    // Nothing backs this address in the fake memory, so the page must not be read back after
    // validation. Past it the address wraps to 0, which is below the end, so a plain comparison
    // would go on from there.
    coherent_cpu();
    snp_accept_range(0xfffffffffffff000ull, ~0ull);
    EXPECT_EQ("sp", ops());
}

TEST_F(SnpPages, SvsmValidatesThroughTheMsrProtocol)
{
    use_svsm();
    snp_page_validate_4k(PAGE + 0x10, PAGE + 0x10, true);
    ASSERT_EQ(1u, fake_hv::hv().svsm_calls.size());
    const auto& call = fake_hv::hv().svsm_calls[0];
    EXPECT_FALSE(call.through_ghcb);
    EXPECT_EQ(1u, call.rax);
    EXPECT_EQ(CAA + 8, call.rcx);
    EXPECT_EQ(1u, call.header);
    // The entry holds the page start, without the offset 0x10, and 4 as the flag to validate. The
    // second call below withdraws the validation and leaves the flag out.
    EXPECT_EQ(PAGE | 4, call.entry);
    EXPECT_EQ(std::vector<uint64_t>{GHCB_MSR_VMPL_REQ}, fake_hv::hv().msr_requests);
    EXPECT_EQ(SAVED_MSR, fake_hv::hv().ghcb_msr);
    EXPECT_TRUE(fake_hv::hv().pvalidates.empty());
    EXPECT_EQ(0, phys_ptr<svsm_ca>(CAA)->call_pending);

    snp_page_validate_4k(PAGE, PAGE, false);
    EXPECT_EQ(PAGE, fake_hv::hv().svsm_calls.at(1).entry);
}

TEST_F(SnpPages, BusySvsmIsAskedAgain)
{
    use_svsm();
    // Busy and incomplete both mean to try again, so three such results and one success make four
    // calls. Each call has to carry the full entry again.
    fake_hv::hv().svsm_results = {SVSM_ERR_BUSY, SVSM_ERR_INCOMPLETE, SVSM_ERR_BUSY, 0};
    EXPECT_NO_HALT(snp_page_validate_4k(PAGE, PAGE, true));
    EXPECT_EQ(4u, fake_hv::hv().svsm_calls.size());
    for (const auto& call : fake_hv::hv().svsm_calls)
        EXPECT_EQ(PAGE | 4, call.entry);
}

TEST_F(SnpPages, SvsmFailuresTerminate)
{
    struct failure {
        const char* name;
        void (*arrange)();
    };
    // Whichever step goes wrong, on the way to the SVSM or in its result, the guest ends with the
    // same code as for a failed PVALIDATE.
    const failure cases[] = {
        {"call not taken", [] { fake_hv::hv().svsm_takes_call = false; }},
        {"VMPL answer code", [] { fake_hv::hv().vmpl_response = 0x016; }},
        {"VMPL answer error", [] { fake_hv::hv().vmpl_response = (1ull << 32) | GHCB_MSR_VMPL_RESP; }},
        {"SVSM result", [] { fake_hv::hv().svsm_results = {0x80000001}; }},
        {"GHCB error answer",
         [] {
             coco_test::ghcb_in_use();
             fake_hv::hv().run_vmpl_exit_info_1 = 2;
         }},
        {"GHCB non-exception event",
         [] {
             coco_test::ghcb_in_use();
             fake_hv::hv().run_vmpl_exit_info_1 = 1;
             // This differs from the event in the test for hypervisor exceptions only in its
             // vector, 14 instead of 13. It is not accepted as an exception to pass on and counts
             // as a failed call.
             fake_hv::hv().run_vmpl_exit_info_2 = (1ull << 31) | (3 << 8) | 14;
         }},
    };
    for (const auto& c : cases) {
        coco_test::reset_all();
        SetUp();
        use_svsm();
        c.arrange();
        SCOPED_TRACE(c.name);
        EXPECT_TERMINATES(snp_page_validate_4k(PAGE, PAGE, true), 1, 2);
    }
}

TEST_F(SnpPages, SvsmThroughTheGhcb)
{
    use_svsm();
    coco_test::ghcb_in_use();
    // Marks left from an earlier exit would make the hypervisor take old register values as part
    // of this request.
    boot_ghcb_page.save.valid_bitmap[0] = 0xff;
    snp_page_validate_4k(PAGE, PAGE, true);
    ASSERT_EQ(1u, fake_hv::hv().exits.size());
    const auto& e = fake_hv::hv().exits[0];
    EXPECT_EQ(SVM_VMGEXIT_SNP_RUN_VMPL, e.exit_code);
    EXPECT_EQ(0u, e.exit_info_1);
    EXPECT_EQ(2u, e.protocol_version);
    EXPECT_TRUE(fake_hv::hv().svsm_calls.at(0).through_ghcb);
    EXPECT_EQ(0, boot_ghcb_page.save.valid_bitmap[0]) << "the bitmap is cleared before the exit";
    EXPECT_TRUE(fake_hv::hv().msr_requests.empty());
}

TEST_F(SnpPages, HypervisorExceptionDuringTheSvsmCallStops)
{
    use_svsm();
    coco_test::ghcb_in_use();
    fake_hv::hv().run_vmpl_exit_info_1 = 1;
    // A valid event of the exception type with vector 13. There is nothing to deliver it to at
    // this point, so the guest halts with a message.
    fake_hv::hv().run_vmpl_exit_info_2 = (1ull << 31) | (3 << 8) | 13;
    EXPECT_HALTS(snp_page_validate_4k(PAGE, PAGE, true));
    EXPECT_EQ(std::vector<std::string>{"SNP: Hypervisor requested exception\n"}, seen().fatal_messages);
}

TEST_F(SnpPages, SvsmCallRestoresTheInterruptFlag)
{
    use_svsm();
    // The flag is tried set and clear, so switching interrupts on after every call would fail as
    // well as leaving them off.
    fake_cpu::cpu().rflags |= X86_EFLAGS_IF;
    snp_page_validate_4k(PAGE, PAGE, true);
    EXPECT_TRUE(fake_cpu::cpu().rflags & X86_EFLAGS_IF);
    fake_cpu::cpu().rflags &= ~X86_EFLAGS_IF;
    snp_page_validate_4k(PAGE, PAGE, true);
    EXPECT_FALSE(fake_cpu::cpu().rflags & X86_EFLAGS_IF);
}

TEST_F(SnpPages, CoherentProcessorsReadNothingBack)
{
    coherent_cpu();
    // Without this feature the page would be read back after validation and the protected memory
    // below would fault, so the test stops here if the flag is missing.
    ASSERT_TRUE(cpu_has_feature(X86_FEATURE_COHERENCY_SFW_NO));
    fake_phys::protect(PAGE, 0x1000); // any read of the page would fault
    snp_page_validate_4k(PAGE, PAGE, true);
    fake_phys::unprotect(PAGE, 0x1000);
    EXPECT_EQ(1u, fake_hv::hv().pvalidates.size());
}

} // namespace
