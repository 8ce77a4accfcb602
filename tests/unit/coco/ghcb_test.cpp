// The GHCB protocol: termination requests, one exit and its classes, the boot GHCB's life.
#include <string.h>

#include "coco_test.h"

using coco_test::ghcb_address;
using coco_test::seen;

namespace {

// The expected value is 0x100 with the set shifted by 12 and the code by 16: set 1, code 5 gives
// 0x100 + 0x1000 + 0x50000 = 0x51100.
struct termination_case {
    uint32_t set, code;
    uint64_t msr_value;
};

class Termination : public CocoTest, public ::testing::WithParamInterface<termination_case> {};

TEST_P(Termination, WritesTheReasonIntoTheMsrAndHaltsForGood)
{
    const auto c = GetParam();
    EXPECT_TERMINATES(ghcb_msr_request_termination(c.set, c.code), c.set, c.code);
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(fake_hv::hv().msr_requests.empty());
    EXPECT_EQ(c.msr_value, fake_hv::hv().msr_requests.back());
    EXPECT_GE(fake_cpu::cpu().halts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Reasons, Termination,
                         ::testing::Values(termination_case{0, 0, 0x100}, termination_case{0, 2, 0x20100},
                                           termination_case{1, 5, 0x51100}, termination_case{1, 9, 0x91100}));

// One answer of the hypervisor: the two exit infos it writes back, then the result and the fault
// information that the call should derive from them.
struct exit_case {
    const char* name;
    uint64_t info_1, info_2;
    es_result result;
    uint64_t vector, error_code; // fi afterwards (error code starts at 0x77)
};

class ExitCall : public CocoTest, public ::testing::WithParamInterface<exit_case> {};

TEST_P(ExitCall, ClassifiesTheHypervisorsAnswer)
{
    const auto c = GetParam();
    // Plays the hypervisor's part: it overwrites the exit infos that the guest passed in the same
    // two fields, which is why the request is checked later from the recorded exit and not from
    // the page.
    fake_hv::hv().on_exit = [&](ghcb& page) {
        page.save.sw_exit_info_1 = c.info_1;
        page.save.sw_exit_info_2 = c.info_2;
    };
    ghcb_protocol_version = 2;
    coco_test::share_ghcb_page();
    es_em_ctxt ctxt{};
    // A marker that has to survive unless the answer carries a valid error code.
    ctxt.fi.error_code = 0x77;
    // Fields the caller filled stay marked.
    ghcb_set_valid(boot_ghcb_page, GHCB_BIT_RAX);
    ghcb_set_valid(boot_ghcb_page, GHCB_BIT_RCX);
    EXPECT_EQ(c.result, ghcb_vmgexit_call(&boot_ghcb_page, &ctxt, SVM_EXIT_CPUID, 0x11, 0x22)) << c.name;
    EXPECT_EQ(c.vector, ctxt.fi.vector);
    EXPECT_EQ(c.error_code, ctxt.fi.error_code);

    ASSERT_EQ(1u, fake_hv::hv().exits.size());
    const auto& e = fake_hv::hv().exits[0];
    EXPECT_EQ(SVM_EXIT_CPUID, e.exit_code);
    EXPECT_EQ(0x11u, e.exit_info_1);
    EXPECT_EQ(0x22u, e.exit_info_2);
    EXPECT_EQ(2u, e.protocol_version);
    EXPECT_EQ(0u, e.ghcb_usage);
    // Bits 63 (rax), 97 (rcx), 114, 115 and 116 (exit code and both exit infos).
    uint64_t low, high;
    // The 16-byte bitmap is read as two words, so bit n of the upper half sits at n - 64: bit 97
    // becomes 33, and bits 114 to 116 become 50 to 52.
    memcpy(&low, e.guest_valid, 8);
    memcpy(&high, e.guest_valid + 8, 8);
    EXPECT_EQ(1ull << 63, low);
    EXPECT_EQ((7ull << (114 - 64)) | (1ull << (97 - 64)), high);
    EXPECT_EQ(ghcb_address(), fake_hv::hv().ghcb_msr);
}

// Layout of an injected event in the second exit info: vector in the low byte, type from bit 8,
// the flag for an error code at bit 11, the valid flag at bit 31, and the error code itself in the
// upper 32 bits.
constexpr uint64_t EVENT_VALID = 1ull << 31, TYPE_EXCEPTION = 3ull << 8, ERROR_VALID = 1ull << 11;

// Only the low 32 bits of the first info count: 0 is success, and 1 announces an event. The event
// is passed on only if it is valid, is an exception and has vector 13 or 6; a page fault, vector
// 14, is an error. In the last case the second info is 0x123480000b06, which yields vector 6 and
// error code 0x1234.
INSTANTIATE_TEST_SUITE_P(
    Answers, ExitCall,
    ::testing::Values(exit_case{"ok", 0, 0, ES_OK, 0, 0x77},
                      exit_case{"low half zero", 0x100000000ull, 0, ES_OK, 0, 0x77},
                      exit_case{"error", 2, 0, ES_VMM_ERROR, 0, 0x77},
                      exit_case{"page fault event", 1, EVENT_VALID | TYPE_EXCEPTION | 14, ES_VMM_ERROR, 0, 0x77},
                      exit_case{"event not valid", 1, TYPE_EXCEPTION | 13, ES_VMM_ERROR, 0, 0x77},
                      exit_case{"#GP as an interrupt", 1, EVENT_VALID | 13, ES_VMM_ERROR, 0, 0x77},
                      exit_case{"#GP without error code", 1, EVENT_VALID | TYPE_EXCEPTION | 13, ES_EXCEPTION, 13, 0x77},
                      exit_case{"#UD with error code", 1,
                                (0x1234ull << 32) | EVENT_VALID | ERROR_VALID | TYPE_EXCEPTION | 6, ES_EXCEPTION, 6,
                                0x1234}),
    [](const auto& info) {
        // GoogleTest does not accept spaces or '#' in parameter names, so "#GP as an interrupt"
        // becomes "_GP_as_an_interrupt". The names have to stay distinct after this replacement.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

using BootGhcb = CocoTest;

TEST_F(BootGhcb, SetUpWithoutSnpMakesThePageSharedAndZeroedWithoutRegistration)
{
    sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES;
    // Fills the page with a nonzero pattern, so that the byte loop below really proves the
    // clearing.
    memset(&boot_ghcb_page, 0xaa, sizeof(boot_ghcb_page));
    ASSERT_TRUE(boot_ghcb_establish());
    EXPECT_EQ(&boot_ghcb_page, boot_ghcb);
    EXPECT_EQ(std::vector<uint64_t>{ghcb_address()}, seen().clear_enc);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&boot_ghcb_page);
    for (size_t i = 0; i < sizeof(boot_ghcb_page); i++)
        ASSERT_EQ(0, bytes[i]) << "byte " << i;
    EXPECT_TRUE(fake_hv::hv().msr_requests.empty());
    EXPECT_NE(nullptr, escape_attr_tables[1][0]) << "the decoder's tables are filled";
}

TEST_F(BootGhcb, FailedMappingChangeLeavesEverythingAsItWas)
{
    sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
    // The mapping change is the first step that can fail. The pattern must still be in the page
    // afterwards, so clearing it, publishing the pointer and registration all have to come later.
    seen().clear_enc_result = -1;
    memset(&boot_ghcb_page, 0xaa, sizeof(boot_ghcb_page));
    EXPECT_FALSE(boot_ghcb_establish());
    EXPECT_EQ(nullptr, boot_ghcb);
    EXPECT_EQ(0xaa, boot_ghcb_page.shared_buffer[0]);
    EXPECT_TRUE(fake_hv::hv().msr_requests.empty());
}

TEST_F(BootGhcb, SnpRegistersThePagesFrame)
{
    sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
    ASSERT_TRUE(boot_ghcb_establish());
    // The page is shared (page-state change) before its frame is registered.
    const std::vector<uint64_t> requests = {ghcb_address() | (PSC_OP_SHARED << 52) | GHCB_MSR_PSC_REQ,
                                            ghcb_address() | GHCB_MSR_REG_GPA_REQ};
    EXPECT_EQ(requests, fake_hv::hv().msr_requests);
}

TEST_F(BootGhcb, RefusedRegistrationTerminates)
{
    sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
    // The first answer confirms the following frame, the second names the right frame but carries
    // other low bits than the expected response. Both have to be refused.
    for (uint64_t response : {ghcb_address() + 0x1000 + GHCB_MSR_REG_GPA_RESP, ghcb_address() | 0x014}) {
        // The check expects exactly one termination request, so the one from the previous round
        // has to go. The reset also clears the SEV status, which is why it is set again.
        coco_test::reset_all();
        sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
        fake_hv::hv().register_response = response;
        EXPECT_TERMINATES((void)boot_ghcb_establish(), 1, 0);
    }
}

TEST_F(BootGhcb, ReleaseWithoutSetUpDoesNothingAndAsksNoRdrand)
{
    boot_ghcb_release();
    // An empty log shows that the null check on boot_ghcb comes before the RDRAND query.
    EXPECT_TRUE(fake_cpu::cpu().cpuid_log.empty());
    EXPECT_TRUE(seen().set_enc.empty());
    EXPECT_TRUE(seen().clear_present.empty());
}

TEST_F(BootGhcb, ReleaseEncryptsAndUnmapsThePage)
{
    // Release stops the machine without RDRAND, so the feature has to be present even though this
    // test is about the page.
    coco_test::cpu_with_rdrand();
    boot_ghcb = &boot_ghcb_page;
    boot_ghcb_release();
    EXPECT_EQ(nullptr, boot_ghcb);
    EXPECT_EQ(std::vector<uint64_t>{ghcb_address()}, seen().set_enc);
    EXPECT_EQ(std::vector<uint64_t>{ghcb_address()}, seen().clear_present);
}

TEST_F(BootGhcb, ReleaseBelowAnSvsmRevalidatesThePageWithoutIt)
{
    // SEV-SNP at VMPL 2: validation runs through the SVSM, through the GHCB while one is in use.
    constexpr uint64_t CAA = 0x30000;
    // The coherence bit shares EBX with the C-bit position, so it is passed in the first argument
    // and not among the extra EAX bits.
    coco_test::sev_cpu(51 | (1u << 31)); // caches kept coherent: validation reads nothing back
    coco_test::cpu_with_rdrand();
    // The fake hypervisor's value and the guest's own copy have to agree, since each side consults
    // its own.
    fake_hv::hv().sev_status = sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
    ghcb_protocol_version = 2;
    svsm_vmpl = 2;
    // The physical address, the pointer and the MSR value all name the same calling area.
    svsm_caa_phys = svsm_ca_ptr = fake_hv::hv().svsm_caa_msr = CAA;
    ASSERT_TRUE(boot_ghcb_establish());
    ASSERT_TRUE(fake_hv::hypervisor_can_access(ghcb_address()));

    boot_ghcb_release();
    EXPECT_FALSE(fake_hv::hypervisor_can_access(ghcb_address()));
    EXPECT_EQ(1u, fake_hv::hv().validated.count(ghcb_address())) << "private and validated again";
    // The two calls belong to the two page-state changes: shared during set-up, private during
    // release.
    ASSERT_EQ(2u, fake_hv::hv().svsm_calls.size());
    // Once the page is private, the hypervisor cannot read it: the call goes through the MSR protocol.
    EXPECT_FALSE(fake_hv::hv().svsm_calls[1].through_ghcb);
    EXPECT_TRUE(fake_hv::hv().exits.empty());
}

// One way for release to fail: whether RDRAND exists, the results of the two map calls, and the
// message of the stop.
struct release_failure {
    bool rdrand;
    int set_enc, clear_present;
    const char* message;
};

TEST_F(BootGhcb, ReleaseFailuresStopWithTheirMessage)
{
    // The rows follow the order of the steps: RDRAND check, encryption, unmapping. Each row lets
    // the earlier steps succeed, so its message identifies the step that failed.
    const release_failure cases[] = {
        {false, 0, 0, "RDRAND instruction not supported - no trusted source of randomness available\n"},
        {true, -1, 0, "Can't map GHCB page encrypted"},
        {true, 0, -1, "Can't unmap GHCB page"},
    };
    for (const auto& c : cases) {
        coco_test::reset_all();
        if (c.rdrand)
            coco_test::cpu_with_rdrand();
        seen().set_enc_result = c.set_enc;
        seen().clear_present_result = c.clear_present;
        // Needed in each round, because the reset puts the pointer back to its start value and
        // release does nothing when it is null.
        boot_ghcb = &boot_ghcb_page;
        EXPECT_HALTS(boot_ghcb_release());
        ASSERT_EQ(1u, seen().fatal_messages.size());
        EXPECT_EQ(c.message, seen().fatal_messages[0]);
    }
}

// The range is half open: offsets 0 and 0xfff belong to the page, while the bytes just before it
// and at 0x1000 do not.
TEST_F(BootGhcb, InPageTestCoversExactlyThePage)
{
    const uint64_t page = ghcb_address();
    EXPECT_TRUE(addr_in_boot_ghcb_page(page));
    EXPECT_TRUE(addr_in_boot_ghcb_page(page + 0xfff));
    EXPECT_FALSE(addr_in_boot_ghcb_page(page + 0x1000));
    EXPECT_FALSE(addr_in_boot_ghcb_page(page - 1));
}

} // namespace
