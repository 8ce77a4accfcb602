// Memory detection and the other BIOS queries against scripted replies.
#include "tests/unit/setup/setup_fixture.h"

namespace {
using fake_bios::e820_reply;

// Builds one scripted INT 15h E820 reply. Only the entry and the returned EBX are set here. Tests
// that need a failing reply overwrite carry or eax afterwards, on the copy already pushed to the
// script.
e820_reply entry(uint64_t addr, uint64_t size, uint32_t type, uint32_t next)
{
    e820_reply r;
    r.entry = {addr, size, type};
    r.next_ebx = next;
    return r;
}

class SetupMemory : public SetupTest {
protected:
    // A map of n entries, each reply continuing to the next index; the last returns EBX = 0.
    void script_map(int n)
    {
        // Address, size and type all depend on the index, so a skipped, repeated or swapped entry
        // shows up. Entry 5, for example, is at 0x500000 with size 0x1005 and type 2.
        for (int i = 0; i < n; i++)
            pc().e820.push_back(entry(0x100000ull * i, 0x1000 + i, 1 + i % 4, i + 1 < n ? i + 1 : 0));
    }
    void expect_entries(int n)
    {
        // A failed ASSERT_EQ leaves only this helper, before the loop reads entries that were not
        // counted. The calling test still goes on.
        ASSERT_EQ(rm_boot_params.e820_entries, n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(rm_boot_params.e820_table[i].addr, 0x100000ull * i) << i;
            EXPECT_EQ(rm_boot_params.e820_table[i].size, 0x1000ull + i) << i;
            EXPECT_EQ(rm_boot_params.e820_table[i].type, 1u + i % 4) << i;
        }
    }
};

TEST_F(SetupMemory, CopiesTheMapAsTheBiosGivesIt)
{
    script_map(7);
    rm_probe_memory_map();
    expect_entries(7);
    EXPECT_EQ(pc().e820_calls, 7);
    const rm_bios_regs& first = pc().calls[0].in;
    EXPECT_EQ(pc().calls[0].intno, 0x15);
    EXPECT_EQ(first.eax, 0xe820u);
    // One entry is 20 bytes: two 64-bit fields and a 32-bit type.
    EXPECT_EQ(first.ecx, 20u);
    EXPECT_EQ(first.edx, fake_bios::SMAP);
    EXPECT_EQ(first.ebx, 0u);
    // The BIOS writes the entry to ES:DI, so ES must name the program's own data segment.
    EXPECT_EQ(first.es, pc().ds);
    EXPECT_EQ(pc().calls[3].in.ebx, 3u); // the continuation value goes back to the BIOS
}

TEST_F(SetupMemory, EbxZeroWithTheFirstEntryGivesOneEntry)
{
    script_map(1);
    rm_probe_memory_map();
    expect_entries(1);
}

TEST_F(SetupMemory, CarryOnTheFirstCallMeansNoTable)
{
    pc().e820.push_back(entry(0, 0x9fc00, 1, 1));
    // The reply is otherwise good and even offers a continuation, so carry alone has to end the
    // query.
    pc().e820[0].carry = true;
    rm_probe_memory_map();
    EXPECT_EQ(rm_boot_params.e820_entries, 0);
}

TEST_F(SetupMemory, CarryOnALaterCallKeepsWhatCameBefore)
{
    script_map(5);
    // Reply 3 is the fourth one, so entries 0 to 2 have been stored and stay counted.
    pc().e820[3].carry = true;
    rm_probe_memory_map();
    expect_entries(3);
}

TEST_F(SetupMemory, MissingSignatureDropsTheWholeTable)
{
    // Index 0 fails before anything is stored, index 2 after two good entries. Both must end with
    // a count of zero.
    for (int bad : {0, 2}) {
        SetUp();
        script_map(5);
        pc().e820[bad].eax = 0x12345678;
        rm_probe_memory_map();
        EXPECT_EQ(rm_boot_params.e820_entries, 0) << bad;
        if (bad == 2) {
            EXPECT_EQ(rm_boot_params.e820_table[1].size, 0x1001u); // copied, but not counted
        }
    }
}

TEST_F(SetupMemory, StopsAfter128EntriesWithoutAskingFor129)
{
    // The script is longer than the limit, so reply 127 still returns a non-zero EBX. Only the
    // program's own limit can end the loop, and the call count shows it is tested before another
    // call is made.
    script_map(140);
    rm_probe_memory_map();
    expect_entries(128);
    EXPECT_EQ(pc().e820_calls, 128);
}

struct e801_case {
    bool supported;
    uint16_t ax, bx, cx, dx;
    uint32_t alt_mem_k;
};

TEST_F(SetupMemory, E801Cases)
{
    // AX and CX count KiB above 1 MiB, BX and DX count 64 KiB blocks above 16 MiB. The first row
    // gives 0x3c00 + 0x100 * 64 = 0x7c00 KiB. With AX = 0x1000 the range stops short of 16 MiB, so
    // the blocks beyond the hole are not added.
    const e801_case cases[] = {
        {true, 0x3c00, 0x0100, 0, 0, 0x7c00},      // 15 MiB below 16 MiB, 16 MiB above
        {true, 0x3c00, 0x0100, 0x2000, 0, 0x2000}, // CX/DX replace AX/BX when non-zero
        {true, 0, 0, 0x3c00, 0x0200, 0x3c00 + 0x200 * 64},
        {true, 0x3c01, 0x0100, 0, 0, 0}, // more than 15 MiB in the first range: nothing
        {true, 0x1000, 0x0100, 0, 0, 0x1000},
        {false, 0x3c00, 0x0100, 0, 0, 0}, // unsupported: carry
    };
    for (const auto& c : cases) {
        SetUp();
        pc().e801_supported = c.supported;
        pc().e801_ax = c.ax;
        pc().e801_bx = c.bx;
        pc().e801_cx = c.cx;
        pc().e801_dx = c.dx;
        rm_probe_memory_map();
        EXPECT_EQ(rm_boot_params.alt_mem_k, c.alt_mem_k) << std::hex << c.ax << " " << c.cx;
    }
}

TEST_F(SetupMemory, Function88StoresAxWhateverTheCarry)
{
    // 0xfc00 KiB is 63 MiB. It must be stored even though the call reports failure.
    pc().ext88_ax = 0xfc00;
    pc().ext88_carry = true;
    rm_probe_memory_map();
    EXPECT_EQ(rm_boot_params.screen_info.ext_mem_k, 0xfc00);
}

TEST_F(SetupMemory, KeyboardStatusAndRepeatRate)
{
    pc().shift_flags = 0x20;
    rm_keyboard_setup();
    EXPECT_EQ(rm_boot_params.kbd_status, 0x20);
    ASSERT_EQ(pc().calls.size(), 2u);
    EXPECT_EQ(pc().calls[0].intno, 0x16);
    EXPECT_EQ(pc().calls[0].in.ah, 0x02);
    EXPECT_EQ(pc().calls[1].intno, 0x16);
    EXPECT_EQ(pc().calls[1].in.ax, 0x0305);
    EXPECT_EQ(pc().calls[1].in.bx, 0);
}

TEST_F(SetupMemory, IstQueryAndLongModeNotice)
{
    pc().ist = {0x47534943, 1, 2, 3};
    rm_query_ist();
    uint32_t ist[4];
    std::memcpy(ist, rm_boot_params.ist_info, sizeof(ist));
    EXPECT_EQ(ist[0], 0x47534943u);
    EXPECT_EQ(ist[1], 1u);
    EXPECT_EQ(ist[2], 2u);
    EXPECT_EQ(ist[3], 3u);
    EXPECT_EQ(pc().calls[0].in.eax, 0xe980u);
    EXPECT_EQ(pc().calls[0].in.edx, 0x47534943u);
    // The fake PC keeps appending to the same call list, so this call is recorded at index 1,
    // after the IST query.
    rm_tell_bios_long_mode();
    EXPECT_EQ(pc().calls[1].in.ax, 0xec00);
    EXPECT_EQ(pc().calls[1].in.bx, 2);
}

TEST_F(SetupMemory, RegisterRecordsStartAsFailed)
{
    // The record is deliberately left uninitialised by the test, so the checks depend on what
    // rm_init_regs writes. With carry set beforehand, a BIOS that ignores a call and leaves the
    // flags alone reads as having failed.
    rm_bios_regs r;
    pc().fs = 0x1234;
    pc().gs = 0x5678;
    rm_init_regs(&r);
    EXPECT_EQ(r.eflags, X86_EFLAGS_CF);
    EXPECT_EQ(r.ds, pc().ds);
    EXPECT_EQ(r.es, pc().ds);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_EQ(r.gs, 0x5678);
    // The OR is zero only if all seven registers are zero.
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp, 0u);
}

} // namespace
