// What the simulated hypervisor refuses: GHCB exchanges and MSR-protocol requests that break the
// GHCB protocol. Each exit reads a fixed set of fields; the guest marks exactly those it filled for
// this exit, in a bitmap it cleared first (the hypervisor's answer leaves only its own output bits).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "include/x86.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hv/fake_hv.h"

namespace fake_hv {
namespace {

// sw_exit_info_2 of an error answer (sw_exit_info_1 = 2).
constexpr uint64_t GHCB_ERR_NOT_REGISTERED = 1;
// Together with the constant above, these are the reasons error_answer can return.
// ghcb_exit_acceptable stops at its first failing stage, so one exit carries one reason even when
// it records several violations.
constexpr uint64_t GHCB_ERR_INVALID_USAGE = 2;
constexpr uint64_t GHCB_ERR_INVALID_SCRATCH_AREA = 3;
constexpr uint64_t GHCB_ERR_MISSING_INPUT = 4;
constexpr uint64_t GHCB_ERR_INVALID_INPUT = 5;

// SEV_STATUS bit 2: the guest runs with SEV-SNP, so the RMP decides what the hypervisor may touch.
constexpr uint64_t STATUS_SNP = 1u << 2;

// Bit 1, bits 15:13 and bits 63:32 must be clear. The port number fills bits 31:16, so those bits
// are never tested here.
constexpr uint64_t IOIO_RESERVED = (1u << 1) | (7u << 13) | 0xffffffff00000000ull;
constexpr unsigned IOIO_SEG_SHIFT = 10;
// Segment numbers as they appear in bits 12:10 of the exit information. ES is the lowest and GS
// the highest valid number, which lets one comparison reject 6 and 7.
constexpr uint64_t SEG_ES = 0;
constexpr uint64_t SEG_GS = 5;

// While this is null, violation prints the message and aborts.
violation_handler handler = nullptr;

// The longest result is "0x" with 16 digits and the terminator, 19 characters, so the buffer never
// truncates a value.
std::string hex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A bit number is the field's offset in the save area divided by 8. An unnamed bit 5 is therefore
// reported as the field at 0x28.
std::string field_name(unsigned bit)
{
    switch (bit) {
    case GHCB_BIT_RAX:
        return "rax";
    case GHCB_BIT_RCX:
        return "rcx";
    case GHCB_BIT_RDX:
        return "rdx";
    case GHCB_BIT_RBX:
        return "rbx";
    case GHCB_BIT_SW_EXIT_CODE:
        return "sw_exit_code";
    case GHCB_BIT_SW_EXIT_INFO_1:
        return "sw_exit_info_1";
    case GHCB_BIT_SW_EXIT_INFO_2:
        return "sw_exit_info_2";
    case GHCB_BIT_SW_SCRATCH:
        return "sw_scratch";
    case GHCB_BIT_XCR0:
        return "xcr0";
    default:
        return "the save-area field at " + hex(bit * 8);
    }
}

std::string exit_name(uint64_t code)
{
    switch (code) {
    case SVM_EXIT_RDTSC:
        return "RDTSC exit (0x6e)";
    case SVM_EXIT_CPUID:
        return "CPUID exit (0x72)";
    case SVM_EXIT_IOIO:
        return "IOIO exit (0x7b)";
    case SVM_EXIT_RDTSCP:
        return "RDTSCP exit (0x87)";
    case SVM_VMGEXIT_SNP_RUN_VMPL:
        return "SNP run-at-VMPL exit (0x80000018)";
    case SVM_VMGEXIT_TERM_REQUEST:
        return "termination-request exit (0x8000fffe)";
    default:
        return "exit " + hex(code);
    }
}

// A set of valid-bitmap bits.
struct fields {
    // Bits 0 to 63 live in word[0] and bits 64 to 127 in word[1]. Bit 70 becomes bit 6 of word[1].
    // Neither add nor has checks the range, so callers must stay below 128.
    uint64_t word[2] = {0, 0};
    void add(unsigned bit) { word[bit / 64] |= 1ull << (bit % 64); }
    bool has(unsigned bit) const { return word[bit / 64] & (1ull << (bit % 64)); }
};

fields bitmap_of(const ghcb& page)
{
    // Copying bytes straight into 64-bit words keeps the numbering only on a little-endian host:
    // byte 8, bit 6 of the bitmap lands in word[1], bit 6, which has() reads as bit 70.
    fields f;
    memcpy(f.word, page.save.valid_bitmap, sizeof(f.word));
    return f;
}

// The fields an exit reads (required) and those it may take besides (optional).
struct exit_inputs {
    fields required;
    fields optional;
};

// The answer depends on the page's exit code, for IOIO also on the string bit of sw_exit_info_1,
// and for CPUID on the fake processor's CR4. It must run before error_answer, which overwrites
// sw_exit_info_1.
exit_inputs inputs_of(const ghcb& page)
{
    exit_inputs in;
    for (unsigned bit : {GHCB_BIT_SW_EXIT_CODE, GHCB_BIT_SW_EXIT_INFO_1, GHCB_BIT_SW_EXIT_INFO_2})
        in.required.add(bit);
    switch (page.save.sw_exit_code) {
    case SVM_EXIT_CPUID:
        in.required.add(GHCB_BIT_RAX);
        in.required.add(GHCB_BIT_RCX);
        // The hypervisor needs the guest's XCR0 for the XSAVE leaves whenever XSAVE is on.
        if (fake_cpu::cpu().cr4 & X86_CR4_OSXSAVE)
            in.required.add(GHCB_BIT_XCR0);
        else
            in.optional.add(GHCB_BIT_XCR0);
        break;
    case SVM_EXIT_IOIO:
        // String I/O moves its data through the scratch area and plain I/O through rax, so each
        // form requires one of the two and has the other refused as a stale bit. An IN must mark
        // rax as well, although its value is not used.
        in.required.add((page.save.sw_exit_info_1 & IOIO_STR) ? GHCB_BIT_SW_SCRATCH : GHCB_BIT_RAX);
        break;
    // RDTSC, RDTSCP, termination, run-at-VMPL and unknown exits need just the three exit fields,
    // so a marked rax is refused for them.
    default:
        break;
    }
    return in;
}

// The string I/O area [sw_scratch, + count * size) must be readable by the hypervisor: inside the
// GHCB's shared buffer, or in pages the guest has shared.
bool scratch_area_acceptable(const ghcb& page, uint64_t gpa, uint64_t length)
{
    const uint64_t start = page.save.sw_scratch;
    const uint64_t buffer = gpa + offsetof(ghcb, shared_buffer);
    // Comparing the offset with the space left avoids adding to a guest-chosen address. A transfer
    // of 16 bytes may start at most GHCB_SHARED_BUF_SIZE - 16 bytes into the buffer.
    if (start >= buffer && length <= GHCB_SHARED_BUF_SIZE && start - buffer <= GHCB_SHARED_BUF_SIZE - length)
        return true;
    // A range that wraps past the top of the address space would end below its start, and the page
    // loop would then accept it without checking a page.
    if (start + length < start)
        return false;
    // Starting from the page boundary covers each page touched. A start of 0x1ff8 with length 16
    // checks pages 0x1000 and 0x2000.
    for (uint64_t at = start & ~0xfffull; at < start + length; at += 0x1000)
        if (!hypervisor_can_access(at))
            return false;
    return true;
}

// The IOIO exit information: one operand size, one address size, the segment string I/O uses,
// no reserved bit; for string I/O an element count and a readable scratch area.
bool ioio_acceptable(const ghcb& page, uint64_t gpa, const std::string& name)
{
    const uint64_t info = page.save.sw_exit_info_1;
    // Both are one-hot fields. Size bits 1, 2 and 4 mean 1, 2 and 4 byte operands, so a value such
    // as 3 names two sizes at once and is refused.
    const uint64_t size_bits = (info >> 4) & 7, addr_bits = (info >> 7) & 7;
    bool ok = true;
    if (size_bits != 1 && size_bits != 2 && size_bits != 4) {
        violation(name + ": sw_exit_info_1 " + hex(info) + " names no single operand size");
        ok = false;
    }
    if (addr_bits != 1 && addr_bits != 2 && addr_bits != 4) {
        violation(name + ": sw_exit_info_1 " + hex(info) + " names no single address size");
        ok = false;
    }
    if (info & IOIO_RESERVED) {
        violation(name + ": sw_exit_info_1 " + hex(info) + " has reserved bits set");
        ok = false;
    }
    // The checks above run to the end so that each malformed part gets its own violation. The
    // string checks below need a valid size, so they are skipped once anything has failed.
    if (!(info & IOIO_STR) || !ok)
        return ok;
    const uint64_t segment = (info >> IOIO_SEG_SHIFT) & 7;
    // INS can only store through ES, while OUTS may read through any segment register, numbers 0
    // to 5.
    if ((info & IOIO_TYPE_IN) ? segment != SEG_ES : segment > SEG_GS) {
        violation(name + ": string I/O names segment " + std::to_string(segment) +
                  ((info & IOIO_TYPE_IN) ? ", but INS writes through ES" : ", not a segment register"));
        return false;
    }
    const uint64_t count = page.save.sw_exit_info_2;
    const uint64_t bytes = size_bits == 1 ? 1 : size_bits == 2 ? 2 : 4;
    // The upper bound also keeps count * bytes below from overflowing, since bytes is at most 4.
    if (count == 0 || count > GHCB_SHARED_BUF_SIZE) {
        violation(name + ": string I/O of " + std::to_string(count) + " elements");
        return false;
    }
    if (!scratch_area_acceptable(page, gpa, count * bytes)) {
        violation(name + ": sw_scratch " + hex(page.save.sw_scratch) + " for " + std::to_string(count * bytes) +
                  " bytes lies outside the shared buffer and shared memory");
        return false;
    }
    return true;
}

// Clearing the bitmap tells the guest that no register was returned. Callers must take what they
// need from sw_exit_info_1 first, because it is replaced here.
void error_answer(ghcb& page, uint64_t reason)
{
    memset(page.save.valid_bitmap, 0, sizeof(page.save.valid_bitmap));
    page.save.sw_exit_info_1 = 2;
    page.save.sw_exit_info_2 = reason;
}

bool version_offered(uint16_t version)
{
    // The offer holds the highest version in bits 63:48 and the lowest in bits 47:32. The default
    // response therefore accepts versions 1 and 2, and a test that changes sev_info_response moves
    // this check with it.
    const uint64_t offer = hv().sev_info_response;
    return version >= uint16_t(offer >> 32) && version <= uint16_t(offer >> 48);
}

} // namespace

void set_violation_handler(violation_handler h) { handler = h; }

// May return, either because refusals are expected or because the handler does. Callers must
// therefore still refuse the request themselves after calling it.
void violation(const std::string& message)
{
    state& s = hv();
    // Recorded before anything else, so a test that expects refusals can read the message although
    // no handler runs.
    s.violations.push_back(message);
    if (s.refusals_expected)
        return;
    if (handler) {
        handler(message);
        return;
    }
    fprintf(stderr, "simulated hypervisor refuses: %s\n", message.c_str());
    abort();
}

void guest_page_encryption(uint64_t address, bool encrypted)
{
    // Pages are tracked by their base address, so an address anywhere inside the page changes the
    // whole 4 KiB.
    const uint64_t page = address & ~0xfffull;
    if (encrypted)
        hv().decrypted_pages.erase(page);
    else
        hv().decrypted_pages.insert(page);
}

bool hypervisor_can_access(uint64_t address)
{
    const state& s = hv();
    const uint64_t page = address & ~0xfffull;
    if (!s.decrypted_pages.count(page))
        return false;
    const auto rmp = s.page_state.find(page);
    // Under SEV-SNP a page without an RMP entry counts as private, so an explicit change to shared
    // is needed. Without it a missing entry is fine, and only a page recorded as private is
    // refused.
    if (s.sev_status & STATUS_SNP)
        return rmp != s.page_state.end() && rmp->second == PSC_OP_SHARED;
    return rmp == s.page_state.end() || rmp->second != PSC_OP_PRIVATE;
}

// The order of the checks matters: the page must be readable before an answer can be written into
// it, and the bitmap must be right before the field values are judged.
bool ghcb_exit_acceptable(ghcb& page, uint64_t gpa)
{
    const state& s = hv();
    const std::string name = exit_name(page.save.sw_exit_code);
    if (!hypervisor_can_access(gpa)) {
        // Ciphertext to the hypervisor: it cannot even write an answer.
        violation(name + ": the GHCB page " + hex(gpa) + " is private (encrypted), not shared");
        return false;
    }
    // With no registration accepted yet, registered_ghcb is empty and compares unequal to every
    // address, so the exit is refused too.
    if ((s.sev_status & STATUS_SNP) && s.registered_ghcb != gpa) {
        violation(name + ": the GHCB page " + hex(gpa) + " was never registered");
        error_answer(page, GHCB_ERR_NOT_REGISTERED);
        return false;
    }
    if (page.ghcb_usage != 0) {
        violation(name + ": ghcb_usage is " + std::to_string(page.ghcb_usage) + ", not 0");
        error_answer(page, GHCB_ERR_INVALID_USAGE);
        return false;
    }
    const bool snp_exit = page.save.sw_exit_code == SVM_VMGEXIT_SNP_RUN_VMPL;
    // Run-at-VMPL needs protocol version 2 even when the hypervisor also offers version 1.
    if (!version_offered(page.protocol_version) || (snp_exit && page.protocol_version < 2)) {
        violation(name + ": protocol_version " + std::to_string(page.protocol_version) +
                  " is not a version this hypervisor offered");
        error_answer(page, GHCB_ERR_INVALID_INPUT);
        return false;
    }

    const exit_inputs in = inputs_of(page);
    const fields marked = bitmap_of(page);
    bool ok = true;
    // Walks all 128 bits without stopping, so one refused exit lists each missing and each stale
    // field. Optional fields pass either way.
    for (unsigned bit = 0; bit < 128; bit++) {
        if (in.required.has(bit) && !marked.has(bit)) {
            violation(name + ": " + field_name(bit) + " is not marked valid");
            ok = false;
        } else if (marked.has(bit) && !in.required.has(bit) && !in.optional.has(bit)) {
            violation(name + ": " + field_name(bit) +
                      " is marked valid but this exit does not read it (a bit left from an earlier exit?)");
            ok = false;
        }
    }
    if (!ok) {
        error_answer(page, GHCB_ERR_MISSING_INPUT);
        return false;
    }
    if (page.save.sw_exit_code == SVM_EXIT_IOIO && !ioio_acceptable(page, gpa, name)) {
        // The reason is chosen while sw_exit_info_1 still holds the guest's value, as arguments
        // are evaluated before error_answer overwrites it.
        error_answer(page,
                     (page.save.sw_exit_info_1 & IOIO_STR) ? GHCB_ERR_INVALID_SCRATCH_AREA : GHCB_ERR_INVALID_INPUT);
        return false;
    }
    // With XSAVE on, the hypervisor knows the guest's XCR0 from its XSETBV exits.
    if (page.save.sw_exit_code == SVM_EXIT_CPUID && (fake_cpu::cpu().cr4 & X86_CR4_OSXSAVE) &&
        page.save.xcr0 != fake_cpu::cpu().xcr0) {
        violation(name + ": xcr0 " + hex(page.save.xcr0) + " is not the guest's XCR0 " + hex(fake_cpu::cpu().xcr0));
        error_answer(page, GHCB_ERR_INVALID_INPUT);
        return false;
    }
    // The reason set takes bits 3:0 and the reason code bits 11:4, so anything from bit 12 up is
    // refused.
    if (page.save.sw_exit_code == SVM_VMGEXIT_TERM_REQUEST && (page.save.sw_exit_info_1 >> 12)) {
        violation(name + ": sw_exit_info_1 " + hex(page.save.sw_exit_info_1) + " has bits above the reason code");
        error_answer(page, GHCB_ERR_INVALID_INPUT);
        return false;
    }
    if (snp_exit && (page.save.sw_exit_info_1 != 0 || page.save.sw_exit_info_2 != 0)) {
        violation(name + ": asks for VMPL " + hex(page.save.sw_exit_info_1) + " with sw_exit_info_2 " +
                  hex(page.save.sw_exit_info_2) + "; the SVSM runs at VMPL 0");
        error_answer(page, GHCB_ERR_INVALID_INPUT);
        return false;
    }
    return true;
}

// Only reports; nothing is returned, so the caller carries on with the request if violation
// returns.
void check_msr_request(uint64_t request)
{
    const std::string value = hex(request);
    switch (request & GHCB_MSR_INFO_MASK) {
    case GHCB_MSR_SEV_INFO_REQ:
    case GHCB_MSR_HV_FT_REQ:
        if (request >> 12)
            violation("MSR-protocol request " + value + ": bits 63:12 must be zero");
        break;
    case GHCB_MSR_CPUID_REQ:
        // The mask covers 18 bits, 29:12. Bits 31:30 select the register and bits 63:32 hold the
        // leaf, so those may be set.
        if ((request >> 12) & 0x3ffff)
            violation("MSR-protocol CPUID request " + value + ": bits 29:12 must be zero");
        break;
    case GHCB_MSR_REG_GPA_REQ:
        break;
    case GHCB_MSR_PSC_REQ: {
        // The operation sits in bits 55:52, above the page frame number, which is why the check
        // below starts at bit 56.
        const uint64_t op = (request >> 52) & 0xf;
        if (op != PSC_OP_PRIVATE && op != PSC_OP_SHARED)
            violation("MSR-protocol page-state change " + value + ": operation " + std::to_string(op));
        if (request >> 56)
            violation("MSR-protocol page-state change " + value + ": bits 63:56 must be zero");
        break;
    }
    case GHCB_MSR_VMPL_REQ:
        violation("MSR-protocol run-at-VMPL request " + value + " outside an SVSM call");
        break;
    case GHCB_MSR_TERM_REQ:
        if (request >> 24)
            violation("MSR-protocol termination request " + value + ": bits 63:24 must be zero");
        break;
    default:
        violation("MSR-protocol request " + value + ": unknown request code");
        break;
    }
}

} // namespace fake_hv
