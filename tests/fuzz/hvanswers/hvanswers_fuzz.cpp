// Fuzz target of what the guest does with a hypervisor's answers, against the simulated
// hypervisor, which refuses (aborts on) any request that breaks the GHCB protocol:
// - the full #VC handler: instruction bytes (from templates of CPUID, RDTSC, RDTSCP, IN, OUT, INS
//   and OUTS with their prefixes, or any bytes), registers and exit code from the input, and the
//   hypervisor's answer changed after it is made (valid bits dropped, values replaced, an error or
//   an exception reported);
// - the early CPUID handler's MSR-protocol answers;
// - page-state changes, PVALIDATE and SVSM calls with failing or odd answers.
// A string instruction reads and writes only the elements it names (the data lies between
// inaccessible pages, and memory outside the named elements keeps its pattern). After an answer the
// guest must refuse, it asks nothing more but its termination, and leaves the interrupted state as
// it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "coco/ghcb.h"
#include "coco/hv.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_state.h"
#include "coco/snp_pages.h"
#include "decompressor/boot_idt.h"
#include "include/phys.h"
#include "include/x86.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hv/fake_hv.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fuzz/common/coco_doubles.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
// The guest's data for string I/O: 16 pages between inaccessible ones.
constexpr uint64_t DATA = 0x400000, DATA_SIZE = 16 * PAGE;
constexpr uint8_t PATTERN = 0x5c;
constexpr uint64_t CA_PAGE = 0x500000;

struct answer_change {
    bool active = false;
    bool error = false;      // sw_exit_info_1 other than 0
    unsigned exits_seen = 0; // the exit the change applies to (counted from 1)
};

answer_change change;
std::vector<uint8_t> hostile; // the bytes the changes draw on
size_t hostile_at = 0;

uint8_t next_byte()
{
    if (hostile.empty())
        return 0;
    return hostile[hostile_at++ % hostile.size()];
}

uint64_t next_word()
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | next_byte();
    return v;
}

// The hypervisor's answer, changed: one of a few kinds, each from the input's bytes.
void change_answer(ghcb& page)
{
    if (!change.active || ++change.exits_seen != 1)
        return;
    const uint8_t kind = next_byte() % 8;
    switch (kind) {
    case 0: // a register the answer needs is not marked valid
        page.save.valid_bitmap[next_byte() % 16] &= uint8_t(~(1u << (next_byte() % 8)));
        break;
    case 1:
        page.save.rax = next_word();
        page.save.rbx = next_word();
        page.save.rcx = next_word();
        page.save.rdx = next_word();
        break;
    case 2: { // an exception to inject, or not quite one
        static constexpr uint64_t EVENTS[] = {SVM_EVTINJ_VALID | (SVM_EVTINJ_TYPE_EXEPT << SVM_EVTINJ_TYPE_SHIFT) | 13,
                                              SVM_EVTINJ_VALID | SVM_EVTINJ_VALID_ERR |
                                                  (SVM_EVTINJ_TYPE_EXEPT << SVM_EVTINJ_TYPE_SHIFT) | 6 | (5ull << 32),
                                              SVM_EVTINJ_VALID | 14, 0};
        page.save.sw_exit_info_1 = 1;
        page.save.sw_exit_info_2 = EVENTS[next_byte() % 4];
        change.error = true;
        break;
    }
    case 3:
        page.save.sw_exit_info_1 = next_word() | 2;
        change.error = true;
        break;
    case 4: // stray bits of fields this exit does not answer
        for (int i = 0; i < 4; i++)
            page.save.valid_bitmap[next_byte() % 16] |= uint8_t(1u << (next_byte() % 8));
        break;
    case 5:
        std::memset(page.shared_buffer, next_byte(), sizeof(page.shared_buffer));
        break;
    default:
        break;
    }
}

void hv_on_exit(ghcb& page) { change_answer(page); }

// The guest asked for its termination once, as its last request (a hypervisor that answers every
// request alike does not record it as a termination, so the requests are counted).
bool terminated_once()
{
    const std::vector<uint64_t>& requests = fake_hv::hv().msr_requests;
    size_t count = 0;
    for (uint64_t r : requests)
        count += (r & GHCB_MSR_INFO_MASK) == GHCB_MSR_TERM_REQ;
    return count == 1 && (requests.back() & GHCB_MSR_INFO_MASK) == GHCB_MSR_TERM_REQ;
}

// An instruction from a template (prefixes, then opcode and its immediate) or any bytes.
std::vector<uint8_t> instruction(FuzzedDataProvider& in, uint64_t* exit_code)
{
    struct form {
        std::vector<uint8_t> bytes;
        uint64_t exit_code;
    };
    static const form FORMS[] = {
        {{0x0f, 0xa2}, SVM_EXIT_CPUID}, {{0x0f, 0x31}, SVM_EXIT_RDTSC}, {{0x0f, 0x01, 0xf9}, SVM_EXIT_RDTSCP},
        {{0xe4, 0x60}, SVM_EXIT_IOIO},  {{0xe5, 0x71}, SVM_EXIT_IOIO},  {{0xe6, 0x80}, SVM_EXIT_IOIO},
        {{0xe7, 0x70}, SVM_EXIT_IOIO},  {{0xec}, SVM_EXIT_IOIO},        {{0xed}, SVM_EXIT_IOIO},
        {{0xee}, SVM_EXIT_IOIO},        {{0xef}, SVM_EXIT_IOIO},        {{0x6c}, SVM_EXIT_IOIO},
        {{0x6d}, SVM_EXIT_IOIO},        {{0x6e}, SVM_EXIT_IOIO},        {{0x6f}, SVM_EXIT_IOIO}};
    std::vector<uint8_t> bytes;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        bytes = in.ConsumeBytes<uint8_t>(15);
        *exit_code = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.PickValueInArray(FORMS).exit_code;
    } else {
        static constexpr uint8_t PREFIXES[] = {0xf3, 0xf2, 0x66, 0x67, 0x48, 0x41, 0x2e, 0x26, 0xf0};
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; n--)
            bytes.push_back(in.PickValueInArray(PREFIXES));
        const form& f = in.PickValueInArray(FORMS);
        bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
        *exit_code = in.ConsumeIntegralInRange<int>(0, 15) ? f.exit_code : in.PickValueInArray(FORMS).exit_code;
    }
    return bytes;
}

// A port string instruction as the processor reads it: legacy prefixes and REX bytes in any
// number, then the opcode (the first other byte); a REX counts only right before the opcode, and
// with REX.W an operand-size prefix has no effect (there is no 64-bit form: the size stays 32).
struct string_form {
    bool string_op = false, rep = false, addr32 = false;
    unsigned size = 4;
};

string_form string_form_of(const std::vector<uint8_t>& bytes)
{
    string_form f;
    bool opsize = false, rex_w = false;
    size_t at = 0;
    for (; at < bytes.size(); at++) {
        const uint8_t b = bytes[at];
        if ((b & 0xf0) == 0x40) {
            rex_w = b & 8;
            continue;
        }
        if (b == 0xf2 || b == 0xf3)
            f.rep = true;
        else if (b == 0x66)
            opsize = true;
        else if (b == 0x67)
            f.addr32 = true;
        else if (b != 0xf0 && b != 0x2e && b != 0x36 && b != 0x3e && b != 0x26 && b != 0x64 && b != 0x65)
            break;
        rex_w = false;
    }
    const uint8_t opcode = at < bytes.size() ? bytes[at] : 0x90; // the text is padded with NOPs
    f.string_op = opcode >= 0x6c && opcode <= 0x6f;
    f.size = (opcode == 0x6c || opcode == 0x6e) ? 1 : (!rex_w && opsize) ? 2 : 4;
    return f;
}

// The elements a string instruction names, as a byte range, and where its pointer must start so
// that they lie inside the data: [lo, hi) relative to the pointer.
struct named_range {
    int64_t lo, hi;
};

void one_vc(FuzzedDataProvider& in, pt_regs& regs, uint8_t* text)
{
    uint64_t exit_code = 0;
    const std::vector<uint8_t> bytes = instruction(in, &exit_code);
    std::memset(text, 0x90, 32);
    if (!bytes.empty())
        std::memcpy(text, bytes.data(), bytes.size());
    regs.ip = reinterpret_cast<uintptr_t>(text);
    regs.ax = in.ConsumeIntegral<uint64_t>();
    regs.cx = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 3000) : in.ConsumeIntegral<uint64_t>();
    regs.dx = in.ConsumeIntegral<uint64_t>();
    regs.flags = in.ConsumeBool() ? X86_EFLAGS_DF : 0;
    // The string pointers: inside the data, so that the whole named run fits when the count is
    // modest (the guest's own request), or anywhere inside it otherwise.
    const uint64_t offset = in.ConsumeIntegralInRange<uint64_t>(0, DATA_SIZE - 1);
    const uint64_t base = reinterpret_cast<uint64_t>(phys_to_virt(DATA));
    regs.si = regs.di = base + offset;
    fake_phys::fill(DATA, PATTERN, DATA_SIZE);
    // Which elements may be touched: a string op of size s moves min(count, buffer/s) elements;
    // with 0x67 the count is ECX.
    const string_form form = string_form_of(bytes);
    const bool string_op = form.string_op;
    const unsigned size = form.size;
    const uint64_t count = form.rep ? (form.addr32 ? uint32_t(regs.cx) : regs.cx) : 1;
    const uint64_t elements = count < GHCB_SHARED_BUF_SIZE / size ? count : GHCB_SHARED_BUF_SIZE / size;
    const bool backward = regs.flags & X86_EFLAGS_DF;
    const int64_t lo = backward ? -int64_t((elements ? elements - 1 : 0) * size) : 0;
    const int64_t hi = backward ? int64_t(size) : int64_t(elements * size);
    if (string_op && int64_t(offset) + lo >= 0 && int64_t(offset) + hi <= int64_t(DATA_SIZE)) {
        // fits: keep
    } else if (string_op) {
        regs.si = regs.di = base + (backward ? DATA_SIZE - size : 0);
        if (!backward && int64_t(DATA_SIZE) < hi)
            return; // more than the data holds: not a request the test can place
    }
    const pt_regs before = regs;
    const size_t exits_before = fake_hv::hv().exits.size();
    change = {in.ConsumeIntegralInRange<int>(0, 2) == 0, false, 0};
    const bool halted = fake_cpu::runs_to_halt([&] { boot_vc_handler(&regs, exit_code); });
    const fake_hv::state& hv = fake_hv::hv();
    if (halted) {
        // Refused: one termination, asked last, and nothing of the interrupted state changed.
        FUZZ_CHECK(terminated_once());
        FUZZ_CHECK(hv.exits.size() <= exits_before + 1);
        FUZZ_CHECK(std::memcmp(&regs, &before, sizeof regs) == 0);
        return;
    }
    FUZZ_CHECK(hv.terminations.empty());
    FUZZ_CHECK(!change.error); // an error or an exception reported is never taken as an answer
    FUZZ_CHECK(hv.exits.size() <= exits_before + 1);
    if (!string_op)
        return;
    // Memory outside the named elements keeps its pattern.
    const uint64_t pointer = (before.si - base);
    const auto* data = static_cast<const uint8_t*>(phys_to_virt(DATA));
    for (uint64_t i = 0; i < DATA_SIZE; i++) {
        const int64_t rel = int64_t(i) - int64_t(pointer);
        if (rel < lo || rel >= hi)
            FUZZ_CHECK(data[i] == PATTERN);
    }
}

void full_handler(FuzzedDataProvider& in)
{
    fake_hv::state& hv = fake_hv::hv();
    const bool snp = in.ConsumeBool();
    sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES | (snp ? SEV_STATUS_SNP : 0);
    hv.sev_status = sev_status_copy;
    ghcb_protocol_version = in.ConsumeIntegralInRange<uint16_t>(1, 2);
    if (snp && in.ConsumeIntegralInRange<int>(0, 7) == 0)
        hv.register_response = in.ConsumeIntegral<uint64_t>();
    for (uint16_t port : {0x60, 0x71, 0x80, 0x70, 0x3f8})
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; n--)
            hv.port_input[port].push_back(in.ConsumeIntegral<uint32_t>());
    hv.tsc = in.ConsumeIntegral<uint64_t>();
    hv.on_exit = hv_on_exit;
    fake_phys::protect(DATA - PAGE, PAGE);
    fake_phys::protect(DATA + DATA_SIZE, PAGE);
    static uint8_t text[32];
    pt_regs regs = {};
    for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0 && in.remaining_bytes(); n--) {
        const size_t terminations = hv.terminations.size();
        if (terminations)
            break;
        one_vc(in, regs, text);
    }
    fake_phys::unprotect(DATA - PAGE, PAGE);
    fake_phys::unprotect(DATA + DATA_SIZE, PAGE);
}

void early_handler(FuzzedDataProvider& in)
{
    fake_hv::state& hv = fake_hv::hv();
    sev_status_copy = 1;
    if (in.ConsumeBool())
        hv.cpuid_msr_bad_response = true;
    else if (in.ConsumeBool())
        hv.msr_response_override = in.ConsumeIntegral<uint64_t>();
    static uint8_t text[16];
    std::memset(text, 0x90, sizeof text);
    text[0] = in.ConsumeIntegralInRange<int>(0, 7) ? 0x0f : in.ConsumeIntegral<uint8_t>();
    text[1] = in.ConsumeIntegralInRange<int>(0, 7) ? 0xa2 : in.ConsumeIntegral<uint8_t>();
    pt_regs regs = {};
    static constexpr uint32_t LEAVES[] = {0, 1, 7, 0xd, 0x80000000, 0x8000001f, 0x40000000};
    regs.ax = in.ConsumeBool() ? in.PickValueInArray(LEAVES) : in.ConsumeIntegral<uint64_t>();
    regs.cx = in.ConsumeIntegralInRange<uint64_t>(0, 2);
    regs.ip = reinterpret_cast<uintptr_t>(text);
    const uint64_t exit_code = in.ConsumeIntegralInRange<int>(0, 7) ? SVM_EXIT_CPUID : in.ConsumeIntegral<uint64_t>();
    const pt_regs before = regs;
    const bool halted = fake_cpu::runs_to_halt([&] { boot_vc_handler_early(&regs, exit_code); });
    if (halted) {
        FUZZ_CHECK(terminated_once());
        FUZZ_CHECK(std::memcmp(&regs, &before, sizeof regs) == 0);
        return;
    }
    FUZZ_CHECK(hv.terminations.empty() && regs.ip == before.ip + 2);
    // Answers the set-up relies on are never taken from a hypervisor that denies SEV.
    if (uint32_t(before.ax) == 0x80000000)
        FUZZ_CHECK(regs.ax >= 0x8000001f);
    if (uint32_t(before.ax) == 0x8000001f)
        FUZZ_CHECK(regs.ax & 2);
}

void pages(FuzzedDataProvider& in)
{
    fake_hv::state& hv = fake_hv::hv();
    sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
    hv.sev_status = sev_status_copy;
    ghcb_protocol_version = 2;
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        hv.psc_error = in.ConsumeIntegral<uint32_t>();
    hv.psc_bad_code = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        hv.pvalidate_rc = in.ConsumeIntegralInRange<uint32_t>(1, 16);
    const bool svsm = in.ConsumeBool();
    if (svsm) {
        svsm_vmpl = in.ConsumeIntegralInRange<uint8_t>(1, 3);
        svsm_caa_phys = svsm_ca_ptr = CA_PAGE;
        hv.svsm_caa_msr = CA_PAGE; // the SVSM knows the calling area it gave the guest
        static constexpr uint64_t RESULTS[] = {0, SVSM_ERR_INCOMPLETE, SVSM_ERR_BUSY, 0x80001000, 1};
        for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; n--)
            hv.svsm_results.push_back(in.PickValueInArray(RESULTS));
        hv.svsm_takes_call = in.ConsumeIntegralInRange<int>(0, 7) != 0;
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
            hv.vmpl_response = in.ConsumeIntegral<uint64_t>();
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
            hv.run_vmpl_exit_info_1 = in.ConsumeIntegral<uint64_t>();
        hv.run_vmpl_exit_info_2 = in.ConsumeIntegral<uint64_t>();
    }
    // The GHCB in use or not yet (the MSR protocol then).
    if (in.ConsumeBool()) {
        if (fake_cpu::runs_to_halt([] { (void)boot_ghcb_establish(); }))
            return;
    }
    const uint64_t start = 0x600000 + in.ConsumeIntegralInRange<uint64_t>(0, 15) * PAGE;
    const uint64_t end = start + in.ConsumeIntegralInRange<uint64_t>(0, 4) * PAGE;
    const int op = in.ConsumeIntegralInRange<int>(0, 2);
    const size_t ops_before = hv.page_ops.size();
    const unsigned fatal_before = coco_doubles::seen().fatal_stops;
    const bool halted = fake_cpu::runs_to_halt([&] {
        if (op == 0)
            snp_page_make_private(start);
        else if (op == 1)
            snp_page_make_shared(start);
        else
            snp_accept_range(start, end);
    });
    if (halted) {
        FUZZ_CHECK(coco_doubles::seen().fatal_stops - fatal_before == 1 ? hv.terminations.empty() : terminated_once());
        return;
    }
    // Done as asked: the pages in the state asked for, validated exactly when private; no failing
    // answer was taken.
    const uint64_t first = start, last = op == 2 ? end : start + PAGE;
    FUZZ_CHECK(hv.terminations.empty());
    if (last > first)
        FUZZ_CHECK(hv.psc_error == 0 && !hv.psc_bad_code && (svsm || !hv.pvalidate_rc));
    for (uint64_t pa = first; pa < last; pa += PAGE) {
        const bool priv = op != 1;
        FUZZ_CHECK(hv.page_state.count(pa) && hv.page_state.at(pa) == (priv ? PSC_OP_PRIVATE : PSC_OP_SHARED));
        FUZZ_CHECK(hv.validated.count(pa) == (priv ? 1u : 0u));
    }
    FUZZ_CHECK(hv.page_ops.size() >= ops_before);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    coco_doubles::reset_all();
    fake_cpu::set_cpuid(0x80000000, fake_cpu::ANY_SUBLEAF, {0x80000021, 0, 0, 0});
    fake_cpu::set_cpuid(CPUID_SEV_LEAF, fake_cpu::ANY_SUBLEAF, {0x1f, 51, 0x1fd, 1});
    fake_cpu::set_cpuid(0, fake_cpu::ANY_SUBLEAF, {0xd, 0x68747541, 0x444d4163, 0x69746e65});
    fake_cpu::set_cpuid(1, fake_cpu::ANY_SUBLEAF, {0x00a00f11, 0x00800800, 0x7ef8320b, 0x178bfbff});
    hostile = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    hostile_at = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        full_handler(in);
        break;
    case 1:
        early_handler(in);
        break;
    default:
        pages(in);
        break;
    }
    return 0;
}
