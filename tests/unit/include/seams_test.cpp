/*
 * Checks the CPU and physical-memory fakes through the same calls that ordinary code makes, such
 * as cpu_halt and phys_to_virt. Tests script inputs in the state returned by fake_cpu::cpu(), or
 * write bytes into the arena, then call the functions and inspect what was recorded. Both fakes
 * hold state shared between tests, so tests that depend on a known start call reset first.
 */
#include <gtest/gtest.h>

#include "include/cpu.h"
#include "include/phys.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"

namespace {

int steps;

[[noreturn]] void stop_here()
{
    steps++;
    // Interrupts go off before the halt; the test checks that halted_with_interrupts_enabled
    // stayed false.
    irq_disable();
    cpu_halt_forever();
}

TEST(FakeCpu, HaltReturnsToTheTest)
{
    fake_cpu::reset();
    steps = 0;
    EXPECT_HALTS(stop_here());
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(fake_cpu::cpu().halts, 1u);
    EXPECT_FALSE(fake_cpu::cpu().halted_with_interrupts_enabled);
    EXPECT_NO_HALT(steps++);
    EXPECT_EQ(steps, 2);
    // Nested: the inner runner catches the inner halt, the outer one sees a normal return.
    EXPECT_FALSE(fake_cpu::runs_to_halt([] { EXPECT_TRUE(fake_cpu::runs_to_halt([] { cpu_halt(); })); }));
}

TEST(FakeCpu, ScriptsAndFiles)
{
    fake_cpu::reset();
    auto& s = fake_cpu::cpu();
    // One success with 42, then one scripted failure. The third call finds the script empty and
    // follows rdrand_unscripted_succeeds.
    s.rdrand_script = {42, std::nullopt};
    s.rdrand_unscripted_succeeds = false;
    uint64_t v = 0;
    EXPECT_TRUE(rdrand64(&v));
    EXPECT_EQ(v, 42u);
    EXPECT_FALSE(rdrand64(&v));
    EXPECT_FALSE(rdrand64(&v));
    EXPECT_EQ(s.rdrand_calls, 3u);

    s.rdtsc_script = {100, 200};
    EXPECT_EQ(rdtsc(), 100u);
    EXPECT_EQ(rdtsc(), 200u);
    // With the script used up, the counter goes on from the last value in steps of 1000: 200
    // becomes 1200.
    EXPECT_EQ(rdtsc(), 1200u);

    wrmsr(MSR_EFER, EFER_LME | EFER_LMA);
    EXPECT_EQ(read_efer(), EFER_LME | EFER_LMA);
    // An MSR that was never written reads as 0, and its number is logged in msr_faults.
    EXPECT_EQ(rdmsr(MSR_AMD64_SEV), 0u);
    ASSERT_EQ(s.msr_faults.size(), 1u);
    EXPECT_EQ(s.msr_faults[0], MSR_AMD64_SEV);

    write_cr4(read_cr4() | X86_CR4_LA57);
    EXPECT_TRUE(s.cr4 & X86_CR4_LA57);
    descriptor_table_ptr idt{0xfff, 0x12345000}, back{};
    load_idt(idt);
    store_idt(&back);
    EXPECT_EQ(back.base, 0x12345000u);
    EXPECT_EQ(back.limit, 0xfff);
}

TEST(FakeCpu, EveryRecordedModelLoads)
{
    for (const auto& name : fake_cpu::model_names()) {
        fake_cpu::load_model(name);
        const cpuid_regs leaf0 = cpuid(0, 0);
        EXPECT_GE(leaf0.eax, 1u) << name;
        EXPECT_NE(cpuid(1, 0).eax, 0u) << name;
    }
    EXPECT_EQ(fake_cpu::find_model("no-such-cpu"), nullptr);
}

TEST(FakePhys, PhysicalAddressesMapIntoTheArena)
{
    fake_phys::reset();
    fake_phys::write(0xb8000, "A\x07", 2);
    // Little-endian: 'A' (0x41) is the low byte and 0x07 the high one.
    EXPECT_EQ(*phys_ptr<uint16_t>(0xb8000), 0x0741);
    EXPECT_EQ(virt_to_phys(phys_to_virt(0xe0000)), 0xe0000u);
    EXPECT_EQ(phys_to_virt(0x1000), fake_phys::arena_base() + 0x1000);
    fake_phys::reset();
    EXPECT_EQ(*phys_ptr<uint16_t>(0xb8000), 0);
}

TEST(FakePhysDeathTest, OutsideTheArenaAborts)
{
    EXPECT_DEATH((void)phys_to_virt(fake_phys::ARENA_SIZE + 1), "outside the test arena");
    int local = 0;
    EXPECT_DEATH((void)virt_to_phys(&local), "outside the physical-memory arena");
}

} // namespace
