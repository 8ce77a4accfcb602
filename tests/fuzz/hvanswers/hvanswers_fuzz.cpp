// Fuzz target of what the guest does with a hypervisor's answers, against the simulated
// hypervisor, which refuses (aborts on) any request that breaks the GHCB protocol:
// - the full #VC handler: instruction bytes (from templates of CPUID, RDTSC, RDTSCP, IN, OUT, INS
//   and OUTS with their prefixes, or any bytes), registers and exit code from the input, and the
//   hypervisor's answer changed after it is made (valid bits dropped, values replaced, an error or
//   an exception reported);
// - the early CPUID handler, each of its MSR-protocol requests answered as the input picks;
// - page-state changes, PVALIDATE and SVSM calls with failing or odd answers.
// A string instruction reads and writes only the elements it names, at the addresses its address
// size gives (the data lies below 4 GiB between inaccessible pages, and memory outside the named
// elements keeps its pattern), and leaves RSI, RDI, RCX and RIP as the processor would. After an
// answer the guest must refuse, it asks nothing more but its termination; the full handler leaves
// the interrupted state as it was, the early one at most holds the refused answer (it stores the
// answer before it checks it).
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "coco/ghcb.h"
#include "coco/hv.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_state.h"
#include "coco/snp_pages.h"
#include "decompressor/boot_idt.h"
#include "include/x86.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hv/fake_hv.h"
#include "tests/fuzz/common/coco_doubles.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t DATA_SIZE = 16 * PAGE;
constexpr uint64_t CA_PAGE = 0x500000;

// The guest's data for string I/O: 16 pages below 4 GiB, where 32-bit addressing reaches them,
// between inaccessible pages.
uint8_t* data_pages()
{
    static uint8_t* const data = [] {
        void* area = mmap(nullptr, DATA_SIZE + 2 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (area == MAP_FAILED || mprotect(static_cast<uint8_t*>(area) + PAGE, DATA_SIZE, PROT_READ | PROT_WRITE))
            std::abort();
        return static_cast<uint8_t*>(area) + PAGE;
    }();
    return data;
}

// Each byte of the data differs from its neighbours, so a misplaced element shows.
uint8_t pattern(uint64_t offset) { return uint8_t(0x5c + offset * 13); }

struct answer_change {
    bool active = false;
    bool error = false;      // sw_exit_info_1 other than 0
    unsigned exits_seen = 0; // the exit the change applies to (counted from 1)
    std::optional<uint8_t> buffer_fill;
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
        change.buffer_fill = next_byte();
        std::memset(page.shared_buffer, *change.buffer_fill, sizeof(page.shared_buffer));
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
// A REX2 prefix (D5 and its payload) ends the prefixes: the opcode follows it, from the one-byte
// map unless the payload's bit 7 selects the 0F map.
struct string_form {
    bool string_op = false, in = false, rep = false, addr32 = false;
    unsigned size = 4;
    uint64_t length = 0; // prefixes and opcode
};

string_form string_form_of(const std::vector<uint8_t>& bytes)
{
    // The text is padded with NOPs.
    const auto byte = [&](size_t at) { return at < bytes.size() ? bytes[at] : uint8_t(0x90); };
    string_form f;
    bool opsize = false, rex_w = false, map_0f = false;
    size_t at = 0;
    for (; at < bytes.size(); at++) {
        const uint8_t b = bytes[at];
        if ((b & 0xf0) == 0x40) {
            rex_w = b & 8;
            continue;
        }
        if (b == 0xd5) {
            rex_w = byte(at + 1) & 8;
            map_0f = byte(at + 1) & 0x80;
            at += 2;
            break;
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
    const uint8_t opcode = byte(at);
    f.string_op = !map_0f && opcode >= 0x6c && opcode <= 0x6f;
    f.in = opcode == 0x6c || opcode == 0x6d;
    f.size = (opcode == 0x6c || opcode == 0x6e) ? 1 : (!rex_w && opsize) ? 2 : 4;
    f.length = at + 1;
    return f;
}

// A string instruction's run as the processor makes it: with 32-bit addressing it counts with
// ECX, steps ESI or EDI and writes both back zero-extended; per #VC at most one buffer's worth.
struct string_run {
    uint64_t mask, count, elements;
    uint64_t start; // the first element's address
};

string_run string_run_of(const string_form& f, const pt_regs& regs)
{
    string_run r;
    r.mask = f.addr32 ? 0xffffffffull : ~0ull;
    r.count = f.rep ? regs.cx & r.mask : 1;
    const uint64_t capacity = GHCB_SHARED_BUF_SIZE / f.size;
    r.elements = r.count < capacity ? r.count : capacity;
    r.start = (f.in ? regs.di : regs.si) & r.mask;
    return r;
}

uint64_t element_value(const uint8_t* at, unsigned size)
{
    uint32_t value = 0;
    std::memcpy(&value, at, size);
    return value;
}

// After a string instruction's #VC: the registers stepped and the elements moved as the processor
// would, nothing else touched.
void check_string_run(const string_form& f, const string_run& r, const pt_regs& before, const pt_regs& regs,
                      size_t io_before)
{
    const bool backward = before.flags & X86_EFLAGS_DF;
    const uint64_t moved = r.elements * f.size;
    const uint64_t pointer_before = f.in ? before.di : before.si;
    const uint64_t pointer_after = r.count ? ((backward ? r.start - moved : r.start + moved) & r.mask) : pointer_before;
    FUZZ_CHECK((f.in ? regs.di : regs.si) == pointer_after);
    FUZZ_CHECK((f.in ? regs.si : regs.di) == (f.in ? before.si : before.di));
    const uint64_t rcx_after = (f.rep && r.count) ? r.count - r.elements : before.cx;
    FUZZ_CHECK(regs.cx == rcx_after);
    const bool again = f.rep && r.count && rcx_after != 0;
    FUZZ_CHECK(regs.ip == (again ? before.ip : before.ip + f.length));

    const uint8_t* data = data_pages();
    const uint64_t base = reinterpret_cast<uint64_t>(data);
    const std::vector<fake_hv::io_access>& io = fake_hv::hv().io;
    FUZZ_CHECK(io.size() - io_before == r.elements);
    for (uint64_t i = 0; i < r.elements; i++) {
        const uint64_t at = ((backward ? r.start - i * f.size : r.start + i * f.size) & r.mask) - base;
        const uint64_t value = element_value(data + at, f.size);
        if (f.in && change.buffer_fill)
            FUZZ_CHECK(value == element_value(std::vector<uint8_t>(4, *change.buffer_fill).data(), f.size));
        else
            FUZZ_CHECK(value == io[io_before + i].value);
    }
    // Memory outside the named elements keeps its pattern.
    const uint64_t first = (backward ? r.start - (r.elements ? r.elements - 1 : 0) * f.size : r.start) - base;
    const uint64_t end = first + moved;
    for (uint64_t i = 0; i < DATA_SIZE; i++)
        if (!f.in || i < first || i >= end)
            FUZZ_CHECK(data[i] == pattern(i));
}

// Fields the handlers never write: all but RAX-RDX and RIP, and RSI and RDI in the full handler.
void check_untouched(const pt_regs& before, const pt_regs& regs, bool string_pointers)
{
    pt_regs rest = regs;
    rest.ax = before.ax;
    rest.bx = before.bx;
    rest.cx = before.cx;
    rest.dx = before.dx;
    rest.ip = before.ip;
    if (string_pointers) {
        rest.si = before.si;
        rest.di = before.di;
    }
    FUZZ_CHECK(std::memcmp(&rest, &before, sizeof rest) == 0);
}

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
    // modest (the guest's own request), or at its edge otherwise. With 32-bit addressing the
    // processor ignores their upper halves, which therefore hold anything.
    uint8_t* data = data_pages();
    const uint64_t base = reinterpret_cast<uint64_t>(data);
    const uint64_t offset = in.ConsumeIntegralInRange<uint64_t>(0, DATA_SIZE - 1);
    const string_form form = string_form_of(bytes);
    regs.si = regs.di = base + offset;
    for (size_t i = 0; i < DATA_SIZE; i++)
        data[i] = pattern(i);
    const string_run run = string_run_of(form, regs);
    const unsigned size = form.size;
    const bool backward = regs.flags & X86_EFLAGS_DF;
    const int64_t lo = backward ? -int64_t((run.elements ? run.elements - 1 : 0) * size) : 0;
    const int64_t hi = backward ? int64_t(size) : int64_t(run.elements * size);
    if (form.string_op && !(int64_t(offset) + lo >= 0 && int64_t(offset) + hi <= int64_t(DATA_SIZE))) {
        regs.si = regs.di = base + (backward ? DATA_SIZE - size : 0);
        if (!backward && int64_t(DATA_SIZE) < hi)
            return; // more than the data holds: not a request the test can place
    }
    if (form.addr32) {
        regs.si |= uint64_t(in.ConsumeIntegral<uint32_t>()) << 32;
        regs.di |= uint64_t(in.ConsumeIntegral<uint32_t>()) << 32;
    }
    const pt_regs before = regs;
    const fake_hv::state& hv = fake_hv::hv();
    const size_t exits_before = hv.exits.size(), io_before = hv.io.size();
    change = {in.ConsumeIntegralInRange<int>(0, 2) == 0, false, 0, std::nullopt};
    const bool halted = fake_cpu::runs_to_halt([&] { boot_vc_handler(&regs, exit_code); });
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
    check_untouched(before, regs, true);
    if (!form.string_op) {
        FUZZ_CHECK(regs.si == before.si && regs.di == before.di);
        return;
    }
    check_string_run(form, string_run_of(form, before), before, regs, io_before);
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
    static uint8_t text[32];
    pt_regs regs = {};
    for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0 && in.remaining_bytes(); n--) {
        const size_t terminations = hv.terminations.size();
        if (terminations)
            break;
        one_vc(in, regs, text);
    }
}

// The early handler's MSR-protocol answers, one per request, each picked by the input: the honest
// answer, the honest one with another value, another response code, or any value.
struct msr_script {
    FuzzedDataProvider* in = nullptr;
    uint64_t cpuid[4] = {}; // the answer given for each CPUID register
    bool asked[4] = {};
};
msr_script msr;

uint64_t scripted_msr_answer(uint64_t request, uint64_t answer)
{
    FuzzedDataProvider& in = *msr.in;
    static constexpr uint32_t VALUES[] = {0x8000001e, 0x8000001f, 0x80000021, 0x1, 0x2, 0x3, 0, 0xffffffff};
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        break;
    case 1: {
        const uint32_t value = in.ConsumeBool() ? in.PickValueInArray(VALUES) : in.ConsumeIntegral<uint32_t>();
        answer = (answer & 0xffffffffull) | uint64_t(value) << 32;
        break;
    }
    case 2:
        answer = (answer & ~GHCB_MSR_INFO_MASK) | in.ConsumeIntegralInRange<uint64_t>(0, GHCB_MSR_INFO_MASK);
        break;
    default:
        answer = in.ConsumeIntegral<uint64_t>();
        break;
    }
    if ((request & GHCB_MSR_INFO_MASK) == GHCB_MSR_CPUID_REQ) {
        const unsigned reg = unsigned(request >> 30) & 3;
        msr.cpuid[reg] = answer;
        msr.asked[reg] = true;
    }
    return answer;
}

// The four registers hold the answers the hypervisor gave, each a CPUID response.
bool holds_the_answers(const pt_regs& regs)
{
    const uint64_t stored[] = {regs.ax, regs.bx, regs.cx, regs.dx};
    for (unsigned reg = 0; reg < 4; reg++)
        if (!msr.asked[reg] || (msr.cpuid[reg] & GHCB_MSR_INFO_MASK) != GHCB_MSR_CPUID_RESP ||
            stored[reg] != msr.cpuid[reg] >> 32)
            return false;
    return true;
}

void early_handler(FuzzedDataProvider& in)
{
    fake_hv::state& hv = fake_hv::hv();
    sev_status_copy = 1;
    msr = {&in, {}, {}};
    hv.on_msr_answer = scripted_msr_answer;
    static uint8_t text[16];
    std::memset(text, 0x90, sizeof text);
    text[0] = in.ConsumeIntegralInRange<int>(0, 7) ? 0x0f : in.ConsumeIntegral<uint8_t>();
    text[1] = in.ConsumeIntegralInRange<int>(0, 7) ? 0xa2 : in.ConsumeIntegral<uint8_t>();
    pt_regs regs = {};
    static constexpr uint32_t LEAVES[] = {0, 1, 7, 0xd, 0x80000000, 0x8000001f, 0x40000000};
    regs.ax = in.ConsumeBool() ? in.PickValueInArray(LEAVES) : in.ConsumeIntegral<uint64_t>();
    regs.bx = in.ConsumeIntegral<uint64_t>();
    regs.cx = in.ConsumeIntegralInRange<uint64_t>(0, 2);
    if (in.ConsumeBool())
        regs.cx |= in.ConsumeIntegral<uint64_t>() << 32;
    regs.dx = in.ConsumeIntegral<uint64_t>();
    regs.si = in.ConsumeIntegral<uint64_t>();
    regs.ip = reinterpret_cast<uintptr_t>(text);
    const uint64_t exit_code = in.ConsumeIntegralInRange<int>(0, 7) ? SVM_EXIT_CPUID : in.ConsumeIntegral<uint64_t>();
    const pt_regs before = regs;
    const uint32_t fn = uint32_t(before.ax);
    const bool halted = fake_cpu::runs_to_halt([&] { boot_vc_handler_early(&regs, exit_code); });
    hv.on_msr_answer = nullptr;
    check_untouched(before, regs, false);
    const bool stored = regs.ax != before.ax || regs.bx != before.bx || regs.cx != before.cx || regs.dx != before.dx;
    if (halted) {
        FUZZ_CHECK(terminated_once());
        FUZZ_CHECK(regs.ip == before.ip);
        // Stored before the checks: only an answer the SEV set-up cannot take, as given.
        if (stored) {
            FUZZ_CHECK(holds_the_answers(regs));
            FUZZ_CHECK((fn == 0x80000000 && regs.ax < 0x8000001f) || (fn == 0x8000001f && !(regs.ax & 2)));
        }
        return;
    }
    FUZZ_CHECK(hv.terminations.empty() && regs.ip == before.ip + 2);
    FUZZ_CHECK(holds_the_answers(regs));
    // Answers the set-up relies on are never taken from a hypervisor that denies SEV.
    if (fn == 0x80000000)
        FUZZ_CHECK(regs.ax >= 0x8000001f);
    if (fn == 0x8000001f)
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
