// The simulated hypervisor holds the guest to the GHCB protocol: every malformed exchange, MSR
// request or SVSM call is refused with a message that names the exit and the field.
#include <string.h>

#include "coco/snp_pages.h"
#include "coco_test.h"
#include "include/phys.h"
#include "include/x86.h"

using coco_test::ghcb_address;

namespace {

// The SVSM calling area. The argument block of the PVALIDATE call follows at CAA + 8.
constexpr uint64_t CAA = 0x30000;
// Aligned to 4 KiB, so the low 12 bits are free for the request code or the entry flags that the
// cases combine with it.
constexpr uint64_t PAGE = 0x100000;
// A one-byte OUT to port 0x3f8: bit 4 is the operand size, bit 9 the address size, and the port
// starts at bit 16. Exactly one bit of each size group may be set, which two of the cases below
// break.
constexpr uint64_t IOIO_OUT_DX_AL = (1u << 4) | (1u << 9) | (0x3f8ull << 16);
// The segment number is a field that starts at bit 10, where 3 means DS. OUTS reads through a
// segment of this kind, while the INS case with DS is refused.
constexpr uint64_t IOIO_STRING = 1u << 2, IOIO_IN = 1u << 0, SEGMENT_DS = 3ull << 10;

// Arranges exits on the boot GHCB page, hands them to the simulated hypervisor and looks through
// the violations it records. The helpers are static because the case tables hold plain function
// pointers, whose lambdas cannot capture the fixture.
class HvContract : public CocoTest {
protected:
    void SetUp() override
    {
        CocoTest::SetUp();
        // Set after the base set-up, which resets the shared state, so that the flag holds for the
        // exits that follow.
        fake_hv::hv().refusals_expected = true;
        // Starts every case from a page the hypervisor accepts, so that a case has to break only
        // the one thing it names.
        coco_test::share_ghcb_page();
    }
    // A well-formed exit: the exit fields and the given input fields marked valid, version 2.
    static void fill(uint64_t exit_code, uint64_t info_1, uint64_t info_2, std::initializer_list<unsigned> inputs)
    {
        ghcb& page = boot_ghcb_page;
        // Comes before the fields are written, so that marks of an earlier exit do not count for
        // this one.
        ghcb_invalidate(page);
        page.protocol_version = 2;
        page.ghcb_usage = 0;
        page.save.sw_exit_code = exit_code;
        page.save.sw_exit_info_1 = info_1;
        page.save.sw_exit_info_2 = info_2;
        // These three are marked for every exit; a case that needs one missing takes the mark off
        // again with clear_bit().
        for (unsigned bit : {GHCB_BIT_SW_EXIT_CODE, GHCB_BIT_SW_EXIT_INFO_1, GHCB_BIT_SW_EXIT_INFO_2})
            ghcb_set_valid(page, bit);
        for (unsigned bit : inputs)
            ghcb_set_valid(page, bit);
    }
    static void cpuid_exit() { fill(SVM_EXIT_CPUID, 0, 0, {GHCB_BIT_RAX, GHCB_BIT_RCX, GHCB_BIT_XCR0}); }
    // For string I/O the second information field carries the count, and sw_scratch points at the
    // data, here the shared buffer inside the GHCB page itself.
    static void outsb_exit(uint64_t info, uint64_t count)
    {
        fill(SVM_EXIT_IOIO, info, count, {GHCB_BIT_SW_SCRATCH});
        boot_ghcb_page.save.sw_scratch = ghcb_address() + offsetof(ghcb, shared_buffer);
    }
    // The bitmap holds eight fields per byte: bit 13 is in byte 1 under the mask 1 << 5, so that
    // byte is ANDed with 0xdf.
    static void clear_bit(unsigned bit) { boot_ghcb_page.save.valid_bitmap[bit / 8] &= uint8_t(~(1u << (bit % 8))); }
    static void hand_over()
    {
        // The MSR has to hold the page address before the exit; with a request code in it, the
        // exit would follow the MSR protocol instead.
        ghcb_msr_write(ghcb_address());
        vmgexit();
    }
    static void expect_refusal(const char* name, const std::string& names)
    {
        const auto& v = fake_hv::hv().violations;
        // Ends only this helper when nothing was recorded, which also protects v[0] below; the
        // caller goes on with its next case.
        ASSERT_FALSE(v.empty()) << name << ": accepted";
        bool found = false;
        // One matching message is enough, as a malformed exit may be refused for more than one
        // reason.
        for (const auto& message : v)
            found = found || message.find(names) != std::string::npos;
        EXPECT_TRUE(found) << name << ": no refusal names \"" << names << "\"; first: " << v[0];
    }
};

// One malformed exit: arrange prepares the page and the machine, and names is a part of the
// refusal text, not the whole message.
struct exit_refusal {
    const char* name;
    void (*arrange)();
    const char* names; // the exit and field the refusal must name
    bool error_answer; // false: the page cannot even be answered
};

TEST_F(HvContract, MalformedExitsAreRefusedByExitAndField)
{
    const exit_refusal cases[] = {
        {"cpuid without rax",
         [] {
             cpuid_exit();
             clear_bit(GHCB_BIT_RAX);
         },
         "CPUID exit (0x72): rax is not", true},
        {"cpuid without rcx",
         [] {
             cpuid_exit();
             clear_bit(GHCB_BIT_RCX);
         },
         "CPUID exit (0x72): rcx is not", true},
        {"cpuid without xcr0 while XSAVE is on",
         [] {
             // XCR0 is demanded while the guest has XSAVE on, so the bit is set before the mark is
             // removed.
             fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
             cpuid_exit();
             clear_bit(GHCB_BIT_XCR0);
         },
         "CPUID exit (0x72): xcr0 is not", true},
        {"cpuid with another xcr0 than the guest's",
         [] {
             fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
             fake_cpu::cpu().xcr0 = 7;
             cpuid_exit();
             // The field is marked valid but holds 1 while the processor has 7, so the value is
             // refused and not a missing mark.
             boot_ghcb_page.save.xcr0 = 1;
         },
         "CPUID exit (0x72): xcr0 0x1 is not the guest's XCR0 0x7", true},
        {"termination reason beyond its fields", [] { fill(SVM_VMGEXIT_TERM_REQUEST, 0x1020, 0, {}); },
         "termination-request exit (0x8000fffe): sw_exit_info_1 0x1020", true},
        {"exit code not marked",
         [] {
             cpuid_exit();
             clear_bit(GHCB_BIT_SW_EXIT_CODE);
         },
         "sw_exit_code is not", true},
        {"second information field not marked",
         [] {
             cpuid_exit();
             clear_bit(GHCB_BIT_SW_EXIT_INFO_2);
         },
         "CPUID exit (0x72): sw_exit_info_2 is not", true},
        {"answer bits of an earlier cpuid left in the bitmap",
         [] {
             // RDTSC takes no register input, so marks that a CPUID answer would leave behind have
             // no place in this exit. The refusal names rax, the first of them.
             fill(SVM_EXIT_RDTSC, 0, 0, {});
             for (unsigned bit : {GHCB_BIT_RAX, GHCB_BIT_RBX, GHCB_BIT_RCX, GHCB_BIT_RDX})
                 ghcb_set_valid(boot_ghcb_page, bit);
         },
         "RDTSC exit (0x6e): rax is marked valid but", true},
        {"out without rax", [] { fill(SVM_EXIT_IOIO, IOIO_OUT_DX_AL, 0, {}); }, "IOIO exit (0x7b): rax is not", true},
        {"in without rax", [] { fill(SVM_EXIT_IOIO, IOIO_OUT_DX_AL | IOIO_IN, 0, {}); }, "IOIO exit (0x7b): rax is not",
         true},
        {"outs without sw_scratch",
         [] {
             outsb_exit(IOIO_OUT_DX_AL | IOIO_STRING | SEGMENT_DS, 1);
             clear_bit(GHCB_BIT_SW_SCRATCH);
         },
         "IOIO exit (0x7b): sw_scratch is not", true},
        {"ins through DS", [] { outsb_exit(IOIO_OUT_DX_AL | IOIO_STRING | IOIO_IN | SEGMENT_DS, 1); },
         "IOIO exit (0x7b): string I/O names segment 3", true},
        {"outs through segment 6", [] { outsb_exit(IOIO_OUT_DX_AL | IOIO_STRING | (6ull << 10), 1); },
         "IOIO exit (0x7b): string I/O names segment 6", true},
        {"two operand sizes", [] { fill(SVM_EXIT_IOIO, IOIO_OUT_DX_AL | (1u << 5), 0, {GHCB_BIT_RAX}); },
         "no single operand size", true},
        {"no address size", [] { fill(SVM_EXIT_IOIO, IOIO_OUT_DX_AL & ~(1ull << 9), 0, {GHCB_BIT_RAX}); },
         "no single address size", true},
        {"string count beyond the shared buffer",
         [] { outsb_exit(IOIO_OUT_DX_AL | IOIO_STRING | SEGMENT_DS, GHCB_SHARED_BUF_SIZE + 1); }, "IOIO exit (0x7b)",
         true},
        {"scratch area in the private part of the page",
         [] {
             outsb_exit(IOIO_OUT_DX_AL | IOIO_STRING | SEGMENT_DS, 16);
             // Moves the 16 bytes to offset 0xff8, from where they would run to 0x1008, beyond the
             // end of the 4 KiB page.
             boot_ghcb_page.save.sw_scratch = ghcb_address() + 0xff8;
         },
         "sw_scratch", true},
        {"usage field",
         [] {
             cpuid_exit();
             boot_ghcb_page.ghcb_usage = 1;
         },
         "ghcb_usage is 1", true},
        {"protocol version 0",
         [] {
             cpuid_exit();
             boot_ghcb_page.protocol_version = 0;
         },
         "protocol_version 0", true},
        {"protocol version not offered",
         [] {
             cpuid_exit();
             boot_ghcb_page.protocol_version = 3;
         },
         "protocol_version 3", true},
        {"page never shared",
         [] {
             // Undoes the sharing done by SetUp(). The hypervisor cannot write to such a page, so
             // no error answer is expected.
             fake_hv::hv().decrypted_pages.clear();
             cpuid_exit();
         },
         "CPUID exit (0x72): the GHCB page", false},
        {"page made private again",
         [] {
             fake_hv::guest_page_encryption(ghcb_address(), true);
             cpuid_exit();
         },
         "is private", false},
        {"SNP page private in the RMP",
         [] {
             // This status makes the guest an SNP guest, for which the page state in the RMP
             // matters as well as the encryption of the mapping.
             fake_hv::hv().sev_status = 7;
             fake_hv::hv().page_state[ghcb_address()] = PSC_OP_PRIVATE;
             cpuid_exit();
         },
         "is private", false},
        {"SNP page never registered",
         [] {
             fake_hv::hv().sev_status = 7;
             // The page stays shared and only its registration is gone, so the hypervisor can
             // still write the error answer.
             fake_hv::hv().registered_ghcb.reset();
             cpuid_exit();
         },
         "was never registered", true},
        {"run-at-VMPL exit without the SVSM call", [] { fill(SVM_VMGEXIT_SNP_RUN_VMPL, 0, 0, {}); },
         "without the SVSM call's registers", false},
    };
    for (const auto& c : cases) {
        // Runs the set-up again for each case, as the cases change CR4, the SEV status and the
        // page state, which would otherwise carry over to the next one.
        SetUp();
        c.arrange();
        // Read before the exit, because an answer overwrites this field.
        const uint64_t info_1 = boot_ghcb_page.save.sw_exit_info_1;
        hand_over();
        expect_refusal(c.name, c.names);
        // A refusal is answered with 2 in sw_exit_info_1: the termination case sends 0x1020 and
        // finds 2 there. If the page cannot be answered, the value the guest wrote has to be
        // unchanged.
        EXPECT_EQ(c.error_answer ? 2 : info_1, boot_ghcb_page.save.sw_exit_info_1) << c.name;
        EXPECT_TRUE(fake_hv::hv().io.empty()) << c.name << ": a refused exit moves no data";
    }
}

// The counterpart of the refusals: valid exits near the same limits must pass, so that the checks
// are not too strict. The string output uses the full GHCB_SHARED_BUF_SIZE, and one byte more is
// refused above.
TEST_F(HvContract, WellFormedExitsPass)
{
    const std::pair<const char*, void (*)()> cases[] = {
        {"cpuid", [] { cpuid_exit(); }},
        {"cpuid with XSAVE on",
         [] {
             fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
             cpuid_exit();
             // Takes the value from the processor itself, since the hypervisor compares the two
             // while XSAVE is on.
             boot_ghcb_page.save.xcr0 = fake_cpu::cpu().xcr0;
         }},
        {"termination request", [] { fill(SVM_VMGEXIT_TERM_REQUEST, 0x20, 0x10, {}); }},
        {"outsb", [] { outsb_exit(IOIO_OUT_DX_AL | IOIO_STRING | SEGMENT_DS, GHCB_SHARED_BUF_SIZE); }},
        {"out", [] { fill(SVM_EXIT_IOIO, IOIO_OUT_DX_AL, 0, {GHCB_BIT_RAX}); }},
        {"rdtscp", [] { fill(SVM_EXIT_RDTSCP, 0, 0, {}); }},
        {"SNP registered and shared",
         [] {
             fake_hv::hv().sev_status = 7;
             cpuid_exit();
         }},
    };
    for (const auto& [name, arrange] : cases) {
        SetUp();
        arrange();
        hand_over();
        // front() is evaluated only when the expectation fails, and then the list has at least one
        // message.
        EXPECT_TRUE(fake_hv::hv().violations.empty()) << name << ": " << fake_hv::hv().violations.front();
        // An accepted exit is answered with 0 here, even when the guest had written a nonzero
        // value, such as the port and size bits of the OUT.
        EXPECT_EQ(0u, boot_ghcb_page.save.sw_exit_info_1) << name;
    }
}

TEST_F(HvContract, MalformedMsrProtocolRequestsAreRefused)
{
    // The low 12 bits hold the request code, so 1 << 12 sets the first bit above it: the CPUID
    // code 0x004 becomes 0x1004. Page-state requests keep the operation from bit 52 up, where 3 is
    // refused, and bit 60 falls into the range that must be zero.
    const std::pair<uint64_t, const char*> cases[] = {
        {GHCB_MSR_CPUID_REQ | (1ull << 12), "CPUID request 0x1004: bits 29:12"},
        {GHCB_MSR_SEV_INFO_REQ | (1ull << 40), "bits 63:12"},
        {GHCB_MSR_HV_FT_REQ | (1ull << 12), "bits 63:12"},
        {PAGE | (3ull << 52) | GHCB_MSR_PSC_REQ, "operation 3"},
        {PAGE | (1ull << 52) | (1ull << 60) | GHCB_MSR_PSC_REQ, "bits 63:56"},
        {GHCB_MSR_TERM_REQ | (1ull << 30), "termination request 0x40000100: bits 63:24"},
        {GHCB_MSR_VMPL_REQ, "outside an SVSM call"},
        {0x0ff, "request 0xff: unknown request code"},
    };
    // The expected text also serves as the name of the case in failure messages.
    for (const auto& [request, names] : cases) {
        SetUp();
        // The MSR carries the whole request, so the GHCB page is neither filled nor read for it.
        ghcb_msr_write(request);
        vmgexit();
        expect_refusal(names, names);
    }
}

struct svsm_refusal {
    const char* name;
    // Gets rax by reference because the call number travels in a register, unlike the other
    // inputs, which the cases reach through memory, the MSR or the fake machine.
    void (*arrange)(uint64_t& rax);
    const char* names;
};

TEST_F(HvContract, SvsmCallsBreakingTheCallingProtocolAreRefused)
{
    const svsm_refusal cases[] = {
        {"interrupts on", [](uint64_t&) { fake_cpu::cpu().rflags |= X86_EFLAGS_IF; }, "interrupts enabled"},
        {"no pending call", [](uint64_t&) { phys_ptr<svsm_ca>(CAA)->call_pending = 0; }, "call_pending 0"},
        {"unknown call", [](uint64_t& rax) { rax = 2; }, "not the core PVALIDATE call"},
        {"no entries", [](uint64_t&) { phys_ptr<svsm_pvalidate_call>(CAA + 8)->num_entries = 0; }, "0 entries"},
        {"index past the entries", [](uint64_t&) { phys_ptr<svsm_pvalidate_call>(CAA + 8)->cur_index = 1; },
         "from index 1"},
        {"reserved entry bits", [](uint64_t&) { phys_ptr<svsm_pvalidate_call>(CAA + 8)->entry[0] |= 0x10; },
         "reserved bits"},
        {"no calling area known", [](uint64_t&) { fake_hv::hv().svsm_caa_msr = 0; }, "no SVSM calling area"},
        {"GHCB MSR holding a request", [](uint64_t&) { ghcb_msr_write(GHCB_MSR_VMPL_REQ | (1ull << 32)); },
         "neither a GHCB nor the request to run VMPL 0"},
        {"GHCB asking for VMPL 1",
         [](uint64_t&) {
             fill(SVM_VMGEXIT_SNP_RUN_VMPL, 1, 0, {});
             // Replaces the request in the MSR with the page address, so the hypervisor reads the
             // wanted VMPL from sw_exit_info_1, where it finds 1.
             ghcb_msr_write(ghcb_address());
         },
         "SNP run-at-VMPL exit (0x80000018): asks for VMPL 0x1"},
        {"GHCB made private",
         [](uint64_t&) {
             fill(SVM_VMGEXIT_SNP_RUN_VMPL, 0, 0, {});
             fake_hv::guest_page_encryption(ghcb_address(), true);
             ghcb_msr_write(ghcb_address());
         },
         "the GHCB page"},
    };
    for (const auto& c : cases) {
        SetUp();
        // The call must run with interrupts off, so they are cleared for every case and only the
        // first one turns them on again.
        fake_cpu::cpu().rflags &= ~X86_EFLAGS_IF;
        // The hypervisor finds the calling area through this value, so it has to match the address
        // where the call is built.
        fake_hv::hv().svsm_caa_msr = CAA;
        auto* ca = phys_ptr<svsm_ca>(CAA);
        ca->call_pending = 1;
        auto* call = phys_ptr<svsm_pvalidate_call>(CAA + 8);
        call->num_entries = 1;
        call->cur_index = 0;
        // The entry holds the page address with the flags in its low bits: here the action flag,
        // which asks for validation.
        call->entry[0] = PAGE | SVSM_PVALIDATE_ACTION;
        ghcb_msr_write(GHCB_MSR_VMPL_REQ);
        uint64_t rax = SVSM_CORE_PVALIDATE;
        // Runs after the valid call is complete, so a case can spoil any part of it, including the
        // MSR and rax.
        c.arrange(rax);
        (void)svsm_vmgexit(rax, CAA + 8, 0, 0, 0);
        expect_refusal(c.name, c.names);
        EXPECT_FALSE(fake_hv::hv().validated.count(PAGE)) << c.name << ": a refused call validates nothing";
    }
}

} // namespace
