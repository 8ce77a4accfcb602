// The A20 methods against the fake PC's gates, and the order of the switch to protected mode.
#include <algorithm>

#include "tests/unit/setup/setup_fixture.h"

namespace {

class SetupA20 : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        fake_bios::poke(0x200, "\x11\x22\x33\x44", 4);
    }
    int count_port(uint16_t port, bool out)
    {
        return static_cast<int>(
            std::count_if(pc().ports.begin(), pc().ports.end(),
                          [&](const fake_bios::port_event& e) { return e.port == port && e.out == out; }));
    }
    int bios_a20_calls()
    {
        return static_cast<int>(std::count_if(pc().calls.begin(), pc().calls.end(), [](const fake_bios::bios_call& c) {
            return c.intno == 0x15 && c.in.ax == 0x2401;
        }));
    }
    void expect_low_word_kept() { EXPECT_EQ(fake_bios::peek32(0x200), 0x44332211u); }
};

TEST_F(SetupA20, AlreadyOnTouchesNothing)
{
    pc().a20 = true;
    EXPECT_EQ(rm_a20_enable(), 0);
    EXPECT_EQ(bios_a20_calls(), 0);
    EXPECT_TRUE(pc().ports.empty());
    expect_low_word_kept();
}

TEST_F(SetupA20, BiosFunctionWorks)
{
    pc().bios_a20_works = true;
    pc().kbc_a20_works = pc().fast_a20_works = true;
    EXPECT_EQ(rm_a20_enable(), 0);
    EXPECT_TRUE(pc().a20);
    EXPECT_EQ(bios_a20_calls(), 1);
    EXPECT_TRUE(pc().ports.empty()); // neither the controller nor port 0x92
    expect_low_word_kept();
}

TEST_F(SetupA20, KeyboardControllerOnly)
{
    pc().kbc_a20_works = true;
    pc().kbc_output_bytes = 2; // stale bytes the drain must read away
    EXPECT_EQ(rm_a20_enable(), 0);
    EXPECT_TRUE(pc().a20);
    EXPECT_EQ(pc().kbc_output_bytes, 0);
    EXPECT_EQ(count_port(0x60, true), 1);
    EXPECT_EQ(count_port(0x92, true), 0);
    const std::vector<fake_bios::port_event> writes = [&] {
        std::vector<fake_bios::port_event> w;
        for (auto& e : pc().ports)
            if (e.out)
                w.push_back(e);
        return w;
    }();
    const std::vector<fake_bios::port_event> want = {{true, 0x64, 0xd1}, {true, 0x60, 0xdf}, {true, 0x64, 0xff}};
    EXPECT_EQ(writes, want);
    expect_low_word_kept();
}

TEST_F(SetupA20, FastGateOnlyWithoutController)
{
    pc().kbc_present = false;
    pc().fast_a20_works = true;
    pc().port92 = 0x01; // reset bit set: must be cleared, never written back
    EXPECT_EQ(rm_a20_enable(), 0);
    EXPECT_TRUE(pc().a20);
    EXPECT_EQ(pc().port92, 0x02);
    EXPECT_EQ(pc().kbc_status_reads, 32); // one drain gives up after 32 reads of 0xff
    EXPECT_EQ(count_port(0x64, true), 0);
    expect_low_word_kept();
}

TEST_F(SetupA20, ProbeSeesAliasOnlyWhileOff)
{
    EXPECT_EQ(rm_a20_probe(4), 0);
    pc().a20 = true;
    EXPECT_NE(rm_a20_probe(4), 0);
    expect_low_word_kept();
}

class SetupSwitch : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        pc().ds = 0x9000;
        rm_boot_params.hdr.code32_start = 0x100000;
        pc().bios_a20_works = true;
    }
};

TEST_F(SetupSwitch, OrderWithoutHook)
{
    EXPECT_EQ(fake_bios::run(rm_enter_pm), fake_bios::stop::pm_jump);
    const std::vector<std::string> want = {"cli",       "out 70 80", "int15 2401", "out f0 00", "out f1 00",
                                           "out a1 ff", "out 21 fb", "lidt",       "lgdt",      "pm_jump"};
    EXPECT_EQ(pc().events, want);
    EXPECT_EQ(pc().idt_limit, 0);
    EXPECT_EQ(pc().idt_base, 0u);
    EXPECT_EQ(pc().gdt_limit, 0x27);
    EXPECT_EQ(pc().pm_entry, 0x100000u);
    EXPECT_EQ(pc().pm_page, 0x90000u + rm_near_offset(&rm_boot_params));
}

TEST_F(SetupSwitch, GdtIsTheProgramsOwn)
{
    EXPECT_EQ(fake_bios::run(rm_enter_pm), fake_bios::stop::pm_jump);
    const uint16_t off = static_cast<uint16_t>(pc().gdt_base - 0x90000);
    const auto* gdt = static_cast<const uint64_t*>(fake_bios::near_pointer(off));
    ASSERT_NE(gdt, nullptr);
    EXPECT_EQ(gdt[0], 0u);
    EXPECT_EQ(gdt[1], 0u);
    EXPECT_EQ(gdt[2], 0x00cf9b000000ffffull);
    EXPECT_EQ(gdt[3], 0x00cf93000000ffffull);
    EXPECT_EQ(gdt[4], 0x0000890010000067ull);
}

TEST_F(SetupSwitch, LoaderHookReplacesInterruptShutOff)
{
    rm_boot_params.hdr.realmode_swtch = 0x12345678;
    EXPECT_EQ(fake_bios::run(rm_enter_pm), fake_bios::stop::pm_jump);
    const std::vector<std::string> want = {"far_call",  "int15 2401", "out f0 00", "out f1 00", "out a1 ff",
                                           "out 21 fb", "lidt",       "lgdt",      "pm_jump"};
    EXPECT_EQ(pc().events, want);
    EXPECT_EQ(pc().far_call_target, 0x12345678u);
}

// Nothing works (no controller, no BIOS function, port 0x92 ignored): 255 attempts, then the stop.
TEST_F(SetupSwitch, A20NeverOnStopsAfter255Attempts)
{
    pc().bios_a20_works = false;
    pc().kbc_present = false;
    fake_bios::poke(0x200, "\x11\x22\x33\x44", 4);
    EXPECT_EQ(fake_bios::run(rm_enter_pm), fake_bios::stop::halted);
    EXPECT_FALSE(pc().a20);
    EXPECT_EQ(std::count(pc().events.begin(), pc().events.end(), "int15 2401"), 255);
    EXPECT_EQ(std::count_if(pc().ports.begin(), pc().ports.end(),
                            [](const fake_bios::port_event& e) { return e.out && e.port == 0x92; }),
              255);
    EXPECT_EQ(pc().screen, "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(std::count(pc().events.begin(), pc().events.end(), "lgdt"), 0);
    EXPECT_EQ(fake_bios::peek32(0x200), 0x44332211u); // every probe puts the word back
}

} // namespace
