// The #VC handlers: instructions decoded from their bytes, CPUID from the SNP table or the
// hypervisor, RDTSC, RDTSCP and port I/O through the GHCB, and every case that ends the guest.
#include <string.h>
#include <sys/mman.h>

#include <initializer_list>

#include "coco_test.h"
#include "decompressor/boot_idt.h"

namespace {

// Fixture in which a test plays the CPU's part. It builds a register frame in regs, puts
// instruction bytes in text, calls the handler directly with an exit code, then reads the results
// from the same frame and the traffic from the fake hypervisor's log.
class VcHandler : public CocoTest {
protected:
    void SetUp() override
    {
        CocoTest::SetUp();
        fake_cpu::load_model("EPYC-Milan");
        sev_status_copy = SEV_STATUS_SEV | SEV_STATUS_ES;
        ghcb_protocol_version = 2;
        memset(&regs, 0, sizeof(regs));
    }
    // Places the instruction (NOPs after it) and points RIP at it.
    void code(std::initializer_list<uint8_t> bytes)
    {
        // The NOP fill removes what an earlier, longer instruction left behind, so a test can call
        // this several times. A decoder that reads on past a short instruction finds defined
        // one-byte instructions.
        memset(text, 0x90, sizeof(text));
        size_t i = 0;
        for (uint8_t b : bytes)
            text[i++] = b;
        regs.ip = reinterpret_cast<uintptr_t>(text);
    }
    uint64_t start() const { return reinterpret_cast<uintptr_t>(text); }
    void vc(uint64_t exit_code) { boot_vc_handler(&regs, exit_code); }
    // The log must hold at least one exit, since back() on an empty vector is undefined. Tests
    // that expect no exit look at the log itself.
    const fake_hv::ghcb_exit& last_exit() { return fake_hv::hv().exits.back(); }

    pt_regs regs;
    // An x86 instruction has at most 15 bytes, so reading a full-length one from the start stays
    // inside these 32.
    uint8_t text[32];
};

TEST_F(VcHandler, CpuidWithoutTableAsksTheHypervisorWithTheWholeRax)
{
    code({0x0f, 0xa2});
    // The upper halves hold garbage on purpose. The hypervisor is handed both registers whole,
    // while the answer is still that of leaf 1, subleaf 0.
    regs.ax = 0xffffffff00000001ull;
    regs.cx = 0x1234567800000000ull;
    vc(SVM_EXIT_CPUID);
    const cpuid_regs want = cpuid(1, 0);
    // The 32-bit answer is compared with the whole 64-bit register, so garbage left in an upper
    // half fails the test, just as it would differ from a real CPUID, which clears those halves.
    EXPECT_EQ(want.eax, regs.ax);
    EXPECT_EQ(want.ebx, regs.bx);
    EXPECT_EQ(want.ecx, regs.cx);
    EXPECT_EQ(want.edx, regs.dx);
    EXPECT_EQ(start() + 2, regs.ip);
    EXPECT_EQ(0xffffffff00000001ull, last_exit().rax);
    EXPECT_EQ(0x1234567800000000ull, last_exit().rcx);
    // With CR4.OSXSAVE clear the guest cannot execute XGETBV, so the exit carries 1, the value
    // with only the x87 state enabled.
    EXPECT_EQ(1u, last_exit().xcr0);
    EXPECT_EQ(&boot_ghcb_page, boot_ghcb) << "the GHCB is set up at the first #VC";
}

TEST_F(VcHandler, CpuidWithXsaveOnPassesTheGuestsXcr0)
{
    // Leaf 0xd reports in EBX the save area size for the features enabled in XCR0. The hypervisor
    // therefore needs the guest's real value, here 0x7 for x87, SSE and AVX, to give the right
    // size.
    fake_cpu::cpu().cr4 |= X86_CR4_OSXSAVE;
    fake_cpu::cpu().xcr0 = 0x7;
    code({0x0f, 0xa2});
    regs.ax = 0xd;
    vc(SVM_EXIT_CPUID);
    EXPECT_EQ(cpuid(0xd, 0).ebx, regs.bx);
    EXPECT_EQ(0x7u, last_exit().xcr0);
}

TEST_F(VcHandler, CpuidFromTheTableUsesTheLowHalves)
{
    // The row starts with leaf 0x80000001 and subleaf 0, and its four answers are 0x11 to 0x44 for
    // EAX, EBX, ECX and EDX.
    coco_test::cpuid_table_with({{0x80000001, 0, 1, 0, 0x11, 0x22, 0x33, 0x44, 0}});
    code({0x0f, 0xa2});
    // The row is found only if the lookup drops the upper half of RAX. RBX starts as all ones so
    // that the check for 0x22 also proves its upper half was cleared.
    regs.ax = 0xffffffff80000001ull;
    regs.bx = ~0ull;
    vc(SVM_EXIT_CPUID);
    EXPECT_EQ(0x11u, regs.ax);
    EXPECT_EQ(0x22u, regs.bx);
    EXPECT_EQ(0x33u, regs.cx);
    EXPECT_EQ(0x44u, regs.dx);
    EXPECT_TRUE(fake_hv::hv().exits.empty());
}

TEST_F(VcHandler, TimeStampCounters)
{
    // The halves differ, so swapped registers show: the low half 0x11223344 belongs in RAX and the
    // high half 0xaabbccdd in RDX.
    fake_hv::hv().tsc = 0xaabbccdd11223344ull;
    code({0x0f, 0x31});
    vc(SVM_EXIT_RDTSC);
    EXPECT_EQ(0x11223344u, regs.ax);
    EXPECT_EQ(0xaabbccddu, regs.dx);
    EXPECT_EQ(start() + 2, regs.ip);

    code({0x0f, 0x01, 0xf9});
    vc(SVM_EXIT_RDTSCP);
    // RDTSCP differs from RDTSC in two ways that matter here: it also loads ECX, and it is three
    // bytes long, so RIP moves by 3 instead of 2.
    EXPECT_EQ(0x7u, regs.cx);
    EXPECT_EQ(start() + 3, regs.ip);
    EXPECT_EQ(SVM_EXIT_RDTSCP, last_exit().exit_code);
}

TEST_F(VcHandler, EachExceptionHandsOverOnlyTheFieldsOfItsOwnExit)
{
    // Every answer leaves the hypervisor's output bits in the bitmap; the next exit must not carry them.
    code({0x0f, 0xa2});
    regs.ax = 1;
    vc(SVM_EXIT_CPUID);
    code({0x0f, 0x31});
    vc(SVM_EXIT_RDTSC);
    uint8_t byte = 0x42;
    // OUTSB comes first of the two port writes because it passes a scratch address. The plain OUT
    // after it, which uses the same DX, must not still mark that field as valid.
    code({0x6e});
    regs.si = reinterpret_cast<uintptr_t>(&byte);
    regs.dx = 0x3f8;
    vc(SVM_EXIT_IOIO);
    code({0xee});
    vc(SVM_EXIT_IOIO);
    code({0x0f, 0x01, 0xf9});
    vc(SVM_EXIT_RDTSCP);
    EXPECT_EQ(start() + 3, regs.ip);

    const auto& exits = fake_hv::hv().exits;
    ASSERT_EQ(5u, exits.size());
    // The one field beyond the three exit fields that each exit hands over, in the order of the
    // calls above: CPUID, RDTSC, OUTSB, OUT, RDTSCP. A 0 means there is none, and the loop below
    // skips it.
    const unsigned inputs[] = {GHCB_BIT_RAX, 0, GHCB_BIT_SW_SCRATCH, GHCB_BIT_RAX, 0};
    for (size_t i = 0; i < exits.size(); i++) {
        // The expected bitmap is built bit by bit. Bit 63, for example, would land in byte 63 / 8
        // = 7 with mask 1 << 7.
        uint8_t want[16] = {};
        for (unsigned bit : {GHCB_BIT_SW_EXIT_CODE, GHCB_BIT_SW_EXIT_INFO_1, GHCB_BIT_SW_EXIT_INFO_2, inputs[i]})
            if (bit)
                want[bit / 8] |= uint8_t(1u << (bit % 8));
        if (i == 0) // CPUID also passes rcx and xcr0
            for (unsigned bit : {GHCB_BIT_RCX, GHCB_BIT_XCR0})
                want[bit / 8] |= uint8_t(1u << (bit % 8));
        // The whole bitmap is compared, so a stale extra bit fails the test just as a missing one
        // does.
        EXPECT_EQ(0, memcmp(want, exits[i].guest_valid, sizeof(want))) << "exit " << i;
    }
}

// One IN or OUT that is not a string instruction, with the registers before and after it and the
// exit it must cause.
struct io_case {
    const char* name;
    std::vector<uint8_t> bytes;
    // RDX may hold more than a port: the row with 0x10cf8 must reach port 0xcf8, since only DX
    // names the port.
    uint64_t rax, rdx;
    uint32_t input; // the hypervisor's answer for IN
    uint64_t info;  // expected IOIO exit information
    // An 8-bit or 16-bit IN keeps the rest of RAX, so 0x1122334455667788 with input 0xab becomes
    // 0x11223344556677ab. A 32-bit IN clears the upper half, as any 32-bit register write does.
    // OUT leaves RAX alone.
    uint64_t rax_after;
    uint32_t sent; // for OUT
};

// Bits of the SVM exit information for port I/O: direction, operand size in bits 4 to 6 and 64-bit
// addressing. The port is in bits 16 to 31.
constexpr uint64_t IN = 1, D8 = 1 << 4, D16 = 1 << 5, D32 = 1 << 6, A64 = 1 << 9;

class PortIo : public VcHandler, public ::testing::WithParamInterface<io_case> {};

TEST_P(PortIo, EmulatesThroughOneExit)
{
    const auto& c = GetParam();
    memset(text, 0x90, sizeof(text));
    memcpy(text, c.bytes.data(), c.bytes.size());
    regs.ip = start();
    regs.ax = c.rax;
    regs.dx = c.rdx;
    // The port is taken back out of the expected information, so IN finds its answer only if the
    // handler asked for that very port. For OUT rows the queued value plays no part.
    fake_hv::hv().port_input[uint16_t(c.info >> 16)].push_back(c.input);
    vc(SVM_EXIT_IOIO);
    EXPECT_EQ(c.info, last_exit().exit_info_1);
    // The second information field holds the element count of string instructions and is 0 for
    // these.
    EXPECT_EQ(0u, last_exit().exit_info_2);
    EXPECT_EQ(c.rax_after, regs.ax);
    EXPECT_EQ(c.rdx, regs.dx);
    EXPECT_EQ(start() + c.bytes.size(), regs.ip);
    // An OUT must reach the port exactly once and with only the operand's width: AX of
    // 0x1122334455667788 is sent as 0x7788.
    if (!(c.info & IN)) {
        ASSERT_EQ(1u, fake_hv::hv().io.size());
        EXPECT_EQ(c.sent, fake_hv::hv().io[0].value);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Instructions, PortIo,
    ::testing::Values(
        io_case{"in_al_dx", {0xec}, 0x1122334455667788ull, 0x3f8, 0xab, IN | D8 | A64 | (0x3f8ull << 16),
                0x11223344556677abull, 0},
        io_case{"in_ax_dx", {0x66, 0xed}, 0x1122334455667788ull, 0x3f8, 0xabcd, IN | D16 | A64 | (0x3f8ull << 16),
                0x112233445566abcdull, 0},
        io_case{"in_eax_dx", {0xed}, 0x1122334455667788ull, 0xcfc, 0xaabbccdd, IN | D32 | A64 | (0xcfcull << 16),
                0xaabbccddull, 0},
        io_case{"in_al_imm", {0xe4, 0x71}, 0, 0, 0x5a, IN | D8 | A64 | (0x71ull << 16), 0x5a, 0},
        io_case{"in_eax_imm_high_port", {0xe5, 0xf0}, 0, 0, 0x12345678, IN | D32 | A64 | (0xf0ull << 16),
                0x12345678, 0},
        io_case{"out_dx_ax", {0x66, 0xef}, 0x1122334455667788ull, 0x3f8, 0, D16 | A64 | (0x3f8ull << 16),
                0x1122334455667788ull, 0x7788},
        io_case{"out_imm_al", {0xe6, 0x80}, 0xfffffff5, 0, 0, D8 | A64 | (0x80ull << 16), 0xfffffff5, 0xf5},
        io_case{"out_dx_eax_addr32", {0x67, 0xef}, 0xdeadbeefcafef00dull, 0x10cf8, 0, D32 | (1 << 8) | (0xcf8ull << 16),
                0xdeadbeefcafef00dull, 0xcafef00d}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(VcHandler, InWithoutValidRaxTerminates)
{
    // The hook wipes every valid bit from the answer. An IN needs RAX from the hypervisor, and a
    // value not marked valid must end the guest instead of reaching the register.
    fake_hv::hv().on_exit = [](ghcb& page) { memset(page.save.valid_bitmap, 0, sizeof(page.save.valid_bitmap)); };
    code({0xec});
    EXPECT_TERMINATES(vc(SVM_EXIT_IOIO), 0, 0);
}

TEST_F(VcHandler, RepOutsbSplitsIntoBufferSizedExits)
{
    std::vector<uint8_t> source(5000);
    // The pattern repeats every 256 bytes, and 2032 is not a multiple of that. Byte 2032 is 0x90
    // while byte 0 is 0, so sending the first chunk twice would show.
    for (size_t i = 0; i < source.size(); i++)
        source[i] = uint8_t(i * 7);
    code({0xf3, 0x6e});
    regs.si = reinterpret_cast<uintptr_t>(source.data());
    regs.dx = 0x3f8;
    regs.cx = 5000;
    // One exit moves at most 2032 bytes: 5000 - 2032 = 2968, then 2968 - 2032 = 936, and the last
    // exit takes the rest.
    const uint64_t left[] = {2968, 936, 0};
    for (uint64_t want : left) {
        vc(SVM_EXIT_IOIO);
        EXPECT_EQ(want, regs.cx);
        // RIP stays on the instruction while RCX is not 0. The guest then executes it again and
        // takes the next #VC with the registers as updated so far.
        EXPECT_EQ(want ? start() : start() + 2, regs.ip);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(source.data()) + 5000, regs.si);
    const auto& exits = fake_hv::hv().exits;
    ASSERT_EQ(3u, exits.size());
    EXPECT_EQ(2032u, exits[0].exit_info_2);
    EXPECT_EQ(936u, exits[2].exit_info_2);
    // String, repeat, 8-bit data, 64-bit addressing, segment DS and the port. Bit 0 is clear
    // because this is output.
    EXPECT_EQ(uint64_t(1 << 2 | 1 << 3 | D8 | A64 | (3 << 10) | (0x3f8ull << 16)), exits[0].exit_info_1);
    // The data travels through the buffer at offset 0x800 of the GHCB page, so the scratch field
    // must hold that address and not the guest's source pointer.
    EXPECT_EQ(coco_test::ghcb_address() + 0x800, exits[0].sw_scratch);
    ASSERT_EQ(5000u, fake_hv::hv().io.size());
    for (size_t i = 0; i < source.size(); i++)
        ASSERT_EQ(source[i], fake_hv::hv().io[i].value) << i;
}

TEST_F(VcHandler, RepInswFillsMemoryInTwoExits)
{
    std::vector<uint16_t> dest(1500, 0);
    for (uint32_t i = 0; i < 1500; i++)
        fake_hv::hv().port_input[0x1f0].push_back(0x1000 + i);
    // The 0x66 prefix makes the elements 16 bits wide, and it counts towards the length of three
    // bytes by which RIP moves at the end.
    code({0x66, 0xf3, 0x6d});
    regs.di = reinterpret_cast<uintptr_t>(dest.data());
    regs.dx = 0x1f0;
    regs.cx = 1500;
    vc(SVM_EXIT_IOIO);
    // The count is in elements, not bytes: 2032 bytes hold 1016 words, which leaves 1500 - 1016 =
    // 484 for the second exit.
    EXPECT_EQ(1016u, last_exit().exit_info_2);
    EXPECT_EQ(484u, regs.cx);
    EXPECT_EQ(start(), regs.ip);
    vc(SVM_EXIT_IOIO);
    EXPECT_EQ(484u, last_exit().exit_info_2);
    EXPECT_EQ(0u, regs.cx);
    EXPECT_EQ(start() + 3, regs.ip);
    for (uint32_t i = 0; i < 1500; i++)
        ASSERT_EQ(0x1000 + i, dest[i]) << i;
    // RDI moves by bytes, 3000 for 1500 words.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dest.data() + 1500), regs.di);
}

TEST_F(VcHandler, OutsbWithoutRepeatSendsOneByte)
{
    uint8_t byte = 0x42;
    code({0x6e});
    regs.si = reinterpret_cast<uintptr_t>(&byte);
    // Without a repeat prefix RCX is no count. The 7 must neither cause seven transfers nor be
    // decremented.
    regs.cx = 7;
    vc(SVM_EXIT_IOIO);
    EXPECT_EQ(7u, regs.cx);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&byte) + 1, regs.si);
    EXPECT_EQ(start() + 1, regs.ip);
    ASSERT_EQ(1u, fake_hv::hv().io.size());
    EXPECT_EQ(0x42u, fake_hv::hv().io[0].value);
    EXPECT_EQ(1u, last_exit().exit_info_2);
}

TEST_F(VcHandler, RepInsbBackwardsWithDirectionFlag)
{
    uint8_t dest[8] = {};
    for (uint32_t v : {0xa1, 0xa2, 0xa3})
        fake_hv::hv().port_input[0x60].push_back(v);
    code({0xf3, 0x6c});
    regs.di = reinterpret_cast<uintptr_t>(&dest[5]);
    regs.dx = 0x60;
    regs.cx = 3;
    // With the direction flag set the address goes down after each element. The first value lands
    // at dest[5], the third at dest[3], and RDI ends one below, at dest[2].
    regs.flags = X86_EFLAGS_DF;
    vc(SVM_EXIT_IOIO);
    EXPECT_EQ(0xa1, dest[5]);
    EXPECT_EQ(0xa2, dest[4]);
    EXPECT_EQ(0xa3, dest[3]);
    EXPECT_EQ(0, dest[2]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&dest[2]), regs.di);
    EXPECT_EQ(0u, regs.cx);
    EXPECT_EQ(start() + 2, regs.ip);
}

TEST_F(VcHandler, RepeatCountAboveFourGigabytesIsCountedInFull)
{
    std::vector<uint8_t> dest(2032, 0);
    code({0xf3, 0x6c});
    regs.di = reinterpret_cast<uintptr_t>(dest.data());
    regs.dx = 0x60;
    // Cut to 32 bits this count would be 0 and the instruction would end without moving anything.
    // Counted in full, one exit takes 2032 and leaves the rest, so RIP must not move yet.
    regs.cx = 1ull << 32;
    vc(SVM_EXIT_IOIO);
    EXPECT_EQ(2032u, last_exit().exit_info_2);
    EXPECT_EQ((1ull << 32) - 2032, regs.cx);
    EXPECT_EQ(start(), regs.ip);
}

// Guest data where 32-bit addressing reaches it (below 4 GiB), and an alias page above 4 GiB at
// the same low 32 bits: an access through a whole 64-bit register that holds ALIAS_HIGH lands
// there instead of in the guest's data.
class LowData {
public:
    // ORed with a low address this is still a user-space address. Rows that set pointer_high to
    // 0x2100 point into the alias page, so the two values must be kept equal.
    static constexpr uint64_t ALIAS_HIGH = 0x2100ull << 32;
    static constexpr size_t SIZE = 0x1000;
    // Differs from the inputs 0xa1 to 0xa3 and from the low data around offset 0x100, so a write
    // to the alias page changes it and a read from it sends a wrong byte.
    static constexpr uint8_t FILL = 0x5c;

    LowData()
    {
        // MAP_32BIT asks for an address in the low 2 GiB, which leaves the upper half zero for the
        // OR below.
        void* low = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        low_ = low == MAP_FAILED ? nullptr : static_cast<uint8_t*>(low);
        if (!low_)
            return;
        void* want = reinterpret_cast<void*>(ALIAS_HIGH | reinterpret_cast<uintptr_t>(low_));
        void* alias =
            mmap(want, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
        // elsewhere, so only an exact match counts as the alias.
        alias_ = alias == want ? static_cast<uint8_t*>(alias) : nullptr;
        // Each byte holds the low 8 bits of its own offset, which lets the test compute what an
        // untouched or sent byte must be.
        for (size_t i = 0; i < SIZE; i++)
            low_[i] = uint8_t(i);
        if (alias_)
            memset(alias_, FILL, SIZE);
    }
    ~LowData()
    {
        if (alias_)
            munmap(alias_, SIZE);
        if (low_)
            munmap(low_, SIZE);
    }
    // Has to be checked before the other accessors are used, because either mapping can fail and
    // leaves its pointer null.
    bool usable() const { return low_ && alias_; }
    uint8_t* low() const { return low_; }
    uint8_t* alias() const { return alias_; }
    uint32_t address(uint64_t offset) const { return uint32_t(reinterpret_cast<uintptr_t>(low_) + offset); }

private:
    uint8_t* low_ = nullptr;
    uint8_t* alias_ = nullptr;
};

// A string instruction with its pointer at offset 0x100 of the low data; the pointer register's
// upper half and RCX are set as given. elements 0: no exit, nothing moved.
struct string_case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool backward;
    uint64_t pointer_high; // upper half of RSI/RDI on entry
    uint64_t rcx;
    // Expected count in the exit and in the port log; all of it fits into one exit.
    uint64_t elements;
    uint64_t info;
    uint64_t rcx_after;
    // 32-bit addressing writes the pointer back zero-extended, so 0x2100 becomes 0. With a count
    // of 0 nothing is written back and it stays 0x2100.
    uint64_t pointer_high_after;
    int64_t moved; // pointer's low half after, against offset 0x100
};

// Further bits of the same exit information. A32 takes the place of A64, and SEG_DS appears in the
// OUTS rows only.
constexpr uint64_t STR = 1 << 2, REP = 1 << 3, A32 = 1 << 8, SEG_DS = 3 << 10;
constexpr uint64_t INS_PORT = 0x60ull << 16, OUTS_PORT = 0x3f8ull << 16;

// googletest finds this by argument type and prints the row's name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const string_case& c, std::ostream* os) { *os << c.name; }

class StringIo : public VcHandler, public ::testing::WithParamInterface<string_case> {};

TEST_P(StringIo, StepsTheRegistersOfItsAddressSize)
{
    const auto& c = GetParam();
    LowData data;
    ASSERT_TRUE(data.usable()) << "no memory below 4 GiB or no alias page";
    // The opcode is the last byte: 0x6c is INSB, and the rows use 0x6e, OUTSB, otherwise.
    const bool in = c.bytes.back() == 0x6c;
    const uint64_t pointer = (c.pointer_high << 32) | data.address(0x100);
    for (uint32_t v : {0xa1, 0xa2, 0xa3})
        fake_hv::hv().port_input[0x60].push_back(v);
    memset(text, 0x90, sizeof(text));
    memcpy(text, c.bytes.data(), c.bytes.size());
    regs.ip = start();
    regs.dx = in ? 0x60 : 0x3f8;
    regs.cx = c.rcx;
    // Both pointers get the same value, but INSB may step only RDI and OUTSB only RSI. The checks
    // below want the other one unchanged in all 64 bits.
    regs.si = regs.di = pointer;
    regs.flags = c.backward ? X86_EFLAGS_DF : 0;
    vc(SVM_EXIT_IOIO);

    const auto& hv = fake_hv::hv();
    EXPECT_EQ(start() + c.bytes.size(), regs.ip);
    EXPECT_EQ(c.rcx_after, regs.cx);
    const uint64_t after = (c.pointer_high_after << 32) | data.address(0x100 + c.moved);
    EXPECT_EQ(in ? after : pointer, regs.di) << "RDI";
    EXPECT_EQ(in ? pointer : after, regs.si) << "RSI";
    // A repeat count of 0 is complete at once: RIP passes the instruction without any exit.
    ASSERT_EQ(c.elements ? 1u : 0u, hv.exits.size());
    if (c.elements) {
        EXPECT_EQ(c.info, last_exit().exit_info_1);
        EXPECT_EQ(c.elements, last_exit().exit_info_2);
    }
    ASSERT_EQ(c.elements, hv.io.size());
    // Element i lies at 0x100 + i (forward) or 0x100 - i (backward) of the low data, nowhere else.
    for (size_t at = 0; at < LowData::SIZE; at++) {
        // Turns an offset into an element number. Offset 0xfe going backward is element 2 and must
        // hold 0xa3 after INSB; offset 0x101 going backward gives -1, so it must be unchanged.
        const int64_t i = c.backward ? 0x100 - int64_t(at) : int64_t(at) - 0x100;
        const bool named = i >= 0 && uint64_t(i) < c.elements;
        const uint8_t want = (in && named) ? uint8_t(0xa1 + i) : uint8_t(at);
        ASSERT_EQ(want, data.low()[at]) << "low data at " << at;
        ASSERT_EQ(LowData::FILL, data.alias()[at]) << "alias page at " << at;
        if (!in && named) {
            EXPECT_EQ(uint8_t(at), hv.io[size_t(i)].value) << "element " << i;
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, StringIo,
    ::testing::Values(
        // 32-bit addressing: EDI/ESI and ECX, written back zero-extended.
        string_case{"addr32_rep_insb", {0x67, 0xf3, 0x6c}, false, 0x2100, 0xdeadbeef00000003ull, 3,
                    IN | STR | REP | D8 | A32 | INS_PORT, 0, 0, 3},
        string_case{"addr32_rep_insb_backward", {0x67, 0xf3, 0x6c}, true, 0x2100, 0xdeadbeef00000003ull, 3,
                    IN | STR | REP | D8 | A32 | INS_PORT, 0, 0, -3},
        string_case{"addr32_rep_outsb", {0x67, 0xf3, 0x6e}, false, 0x2100, 0xdeadbeef00000003ull, 3,
                    STR | REP | D8 | A32 | SEG_DS | OUTS_PORT, 0, 0, 3},
        string_case{"addr32_rep_outsb_backward", {0x67, 0xf3, 0x6e}, true, 0x2100, 0xdeadbeef00000003ull, 3,
                    STR | REP | D8 | A32 | SEG_DS | OUTS_PORT, 0, 0, -3},
        string_case{"addr32_rep_count_is_ecx", {0x67, 0xf3, 0x6c}, false, 0x2100, 1ull << 32, 0, 0, 1ull << 32,
                    0x2100, 0},
        string_case{"addr32_outsb_keeps_rcx", {0x67, 0x6e}, false, 0x2100, 0xffffffff00000007ull, 1,
                    STR | D8 | A32 | SEG_DS | OUTS_PORT, 0xffffffff00000007ull, 0, 1},
        // REPNE repeats port string instructions as REP does.
        string_case{"repne_insb", {0xf2, 0x6c}, false, 0, 3, 3, IN | STR | REP | D8 | A64 | INS_PORT, 0, 0, 3},
        string_case{"repne_insb_zero_count", {0xf2, 0x6c}, false, 0, 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct fatal_case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Given separately from the bytes because several rows make the two disagree on purpose.
    uint64_t exit_code;
    // Runs after the reset and just before the handler, and may be null. As a plain function
    // pointer it takes only lambdas without captures.
    void (*arrange)();
};

TEST_F(VcHandler, UnhandledCasesTerminateWithTheGeneralReason)
{
    const fatal_case cases[] = {
        {"msr exit", {0x0f, 0x32}, SVM_EXIT_MSR, nullptr},
        {"exception exit", {0x0f, 0xa2}, 0x41, nullptr},
        {"cpuid exit on rdtsc bytes", {0x0f, 0x31}, SVM_EXIT_CPUID, nullptr},
        {"rdtsc exit on cpuid bytes", {0x0f, 0xa2}, SVM_EXIT_RDTSC, nullptr},
        {"rdtscp exit on another 0f 01", {0x0f, 0x01, 0xf8}, SVM_EXIT_RDTSCP, nullptr},
        {"ioio exit on a nop", {0x90}, SVM_EXIT_IOIO, nullptr},
        // Port I/O opcodes of the one-byte map only: these are 0F EC, 0F 6C and VPUNPCKLQDQ.
        {"ioio exit on rex2 0f-map ec", {0xd5, 0x80, 0xec}, SVM_EXIT_IOIO, nullptr},
        {"ioio exit on rex2 0f-map 6c", {0xd5, 0xff, 0x6c}, SVM_EXIT_IOIO, nullptr},
        {"ioio exit on vex 6c", {0xc5, 0xc5, 0x6c}, SVM_EXIT_IOIO, nullptr},
        {"rdtscp without rcx",
         {0x0f, 0x01, 0xf9},
         SVM_EXIT_RDTSCP,
         [] { fake_hv::hv().on_exit = [](ghcb& page) { page.save.valid_bitmap[GHCB_BIT_RCX / 8] = 0; }; }},
        {"cpuid without rdx",
         {0x0f, 0xa2},
         SVM_EXIT_CPUID,
         [] { fake_hv::hv().on_exit = [](ghcb& page) { page.save.valid_bitmap[GHCB_BIT_RDX / 8] = 0; }; }},
        {"exception asked",
         {0x0f, 0x31},
         SVM_EXIT_RDTSC,
         [] {
             // Exit information 1 asks the guest to raise the event in information 2: bit 31 marks
             // it valid, type 3 is an exception and 13 is the vector, #GP. The handler does not
             // deliver it but ends the guest.
             fake_hv::hv().on_exit = [](ghcb& page) {
                 page.save.sw_exit_info_1 = 1;
                 page.save.sw_exit_info_2 = (1ull << 31) | (3 << 8) | 13;
             };
         }},
        {"hypervisor error",
         {0xec},
         SVM_EXIT_IOIO,
         [] { fake_hv::hv().on_exit = [](ghcb& p) { p.save.sw_exit_info_1 = 2; }; }},
        {"no ghcb", {0x0f, 0xa2}, SVM_EXIT_CPUID, [] { coco_test::seen().clear_enc_result = -1; }},
        {"xsave size",
         {0x0f, 0xa2},
         SVM_EXIT_CPUID,
         [] {
             coco_test::cpuid_table_with({{0xd, 1, 1, 0, 0, 0, 0, 0, 0}});
         }},
    };
    for (const auto& c : cases) {
        // googletest calls SetUp once per test, not per row, so each row resets the fakes itself.
        // Otherwise the hook of one row would still act in the next.
        coco_test::reset_all();
        SetUp();
        memset(text, 0x90, sizeof(text));
        memcpy(text, c.bytes.data(), c.bytes.size());
        regs.ip = start();
        // Leaf 0xd with subleaf 1 is the row the last case puts in the table; the other CPUID rows
        // carry the same registers.
        regs.ax = 0xd;
        regs.cx = 1;
        uint8_t string_data[16] = {}; // where a string instruction taken for port I/O would go
        regs.si = regs.di = reinterpret_cast<uintptr_t>(string_data);
        if (c.arrange)
            c.arrange();
        SCOPED_TRACE(c.name);
        EXPECT_TERMINATES(vc(c.exit_code), 0, 0);
        // The guest must end before RIP is moved past the instruction.
        EXPECT_EQ(start(), regs.ip);
    }
}

// The same setup for boot_vc_handler_early, which serves CPUID without a GHCB page.
class EarlyVc : public VcHandler {};

TEST_F(EarlyVc, CpuidThroughTheMsrProtocolWithoutTable)
{
    fake_cpu::set_cpuid(0x80000000, fake_cpu::ANY_SUBLEAF, {0x80000021, 0, 0, 0});
    code({0x0f, 0xa2});
    regs.ax = 0x80000000;
    boot_vc_handler_early(&regs, SVM_EXIT_CPUID);
    EXPECT_EQ(0x80000021u, regs.ax);
    EXPECT_EQ(start() + 2, regs.ip);
    // An MSR protocol request returns one register, so EAX, EBX, ECX and EDX take four.
    EXPECT_EQ(4u, fake_hv::hv().msr_requests.size());
    EXPECT_EQ(nullptr, boot_ghcb);
}

TEST_F(EarlyVc, AnswersThatHideSevTerminate)
{
    struct hidden {
        uint32_t fn;
        cpuid_regs answer;
    };
    // A highest extended leaf of 0x8000001e hides leaf 0x8000001f, which describes SEV. In the
    // second row that leaf exists, but EAX is 0x1 and lacks bit 1, the SEV bit. A guest that
    // believed either answer would take itself for unencrypted.
    const hidden cases[] = {{0x80000000, {0x8000001e, 0, 0, 0}}, {0x8000001f, {0x1, 51, 0, 0}}};
    for (const auto& c : cases) {
        coco_test::reset_all();
        SetUp();
        fake_cpu::set_cpuid(c.fn, fake_cpu::ANY_SUBLEAF, c.answer);
        code({0x0f, 0xa2});
        regs.ax = c.fn;
        EXPECT_TERMINATES(boot_vc_handler_early(&regs, SVM_EXIT_CPUID), 0, 0);
    }
}

TEST_F(EarlyVc, OnlyCpuidIsServed)
{
    // The bytes and the exit code must both say CPUID. Here the bytes are RDTSC; in the next step
    // the exit code is.
    code({0x0f, 0x31});
    EXPECT_TERMINATES(boot_vc_handler_early(&regs, SVM_EXIT_CPUID), 0, 0);
    coco_test::reset_all();
    SetUp();
    code({0x0f, 0xa2});
    EXPECT_TERMINATES(boot_vc_handler_early(&regs, SVM_EXIT_RDTSC), 0, 0);
    coco_test::reset_all();
    SetUp();
    code({0x0f, 0xa2});
    regs.ax = 4;
    regs.cx = 1; // an indexed sub-function cannot travel through the MSR protocol
    EXPECT_TERMINATES(boot_vc_handler_early(&regs, SVM_EXIT_CPUID), 0, 0);
}

TEST_F(EarlyVc, TableAnswersNeedNoHypervisor)
{
    coco_test::cpuid_table_with({{0x8000001f, 0, 1, 0, 0x3, 51, 0, 0, 0}});
    code({0x0f, 0xa2});
    regs.ax = 0x8000001f;
    boot_vc_handler_early(&regs, SVM_EXIT_CPUID);
    EXPECT_EQ(0x3u, regs.ax);
    EXPECT_EQ(51u, regs.bx);
    // Neither the GHCB nor the MSR protocol is used once the table has the leaf.
    EXPECT_EQ(0u, fake_hv::hv().vmgexits);
}

} // namespace
