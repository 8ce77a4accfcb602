/*
 * Checks the boot interrupt table: the bytes of one gate, the vectors that the early and the full
 * setup fill, the teardown and the NMI counter. Setup code writes gates into the global decomp_idt
 * and loads it through the fake CPU, whose recorded limit and base the tests read back. Handler
 * addresses are reassembled from the gates to compare them with the stubs. These globals outlive a
 * test, so the fixture has to reset them before each one.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "coco/sev.h"
#include "decompressor/boot_idt.h"
#include "tests/fakes/cpu/fake_cpu.h"

namespace {

uint64_t address_of(void (*f)()) { return reinterpret_cast<uintptr_t>(f); }

// Joins the three pieces of the address: bits 0 to 15, 16 to 31 and 32 to 63.
uint64_t gate_handler(const gate_struct& gate)
{
    return gate.offset_low | (uint64_t(gate.offset_middle) << 16) | (uint64_t(gate.offset_high) << 32);
}

class BootIdt : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_cpu::reset();
        memset(decomp_idt, 0, sizeof(decomp_idt));
        // 0x1ff is the last byte of 32 gates of 16 bytes. The base starts at 0, so the setup has
        // to fill it in.
        decomp_idt_desc = {0x1ff, 0};
        sev_status_copy = 0;
        spurious_nmi_count = 0;
    }
    void TearDown() override { sev_status_copy = 0; }
};

TEST_F(BootIdt, GateBytesForAHandler)
{
    gate_struct table[32];
    memset(table, 0xcc, sizeof(table));
    idt_write_gate(table, 14, 0x123456789abcdef0ull);
    // The address is split as def0, 9abc and 12345678, each little-endian. Between the first two
    // pieces lie selector 0x10 and 0x8f, a present ring 0 trap gate.
    const uint8_t expected[16] = {0xf0, 0xde, 0x10, 0x00, 0x00, 0x8f, 0xbc, 0x9a,
                                  0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(&table[14], expected, 16));
    // Neighbours untouched.
    EXPECT_EQ(0xcc, reinterpret_cast<uint8_t*>(&table[13])[15]);
    EXPECT_EQ(0xcc, reinterpret_cast<uint8_t*>(&table[15])[0]);
}

TEST_F(BootIdt, GateWithHandlerZeroIsPresent)
{
    gate_struct table[1];
    idt_write_gate(table, 0, 0);
    const uint8_t expected[16] = {0, 0, 0x10, 0, 0, 0x8f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(&table[0], expected, 16));
}

TEST_F(BootIdt, EarlySetupWritesOnlyTheVcGate)
{
    boot_idt_setup_early();
    for (unsigned v = 0; v < BOOT_IDT_ENTRIES; v++) {
        if (v == 29)
            EXPECT_EQ(address_of(boot_vc_stub_early), gate_handler(decomp_idt[v]));
        else
            EXPECT_EQ(0, decomp_idt[v].bits) << "vector " << v;
    }
    EXPECT_EQ(0x1ff, fake_cpu::cpu().idt.limit);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(decomp_idt), fake_cpu::cpu().idt.base);
    EXPECT_EQ(1u, fake_cpu::cpu().idt_loads);
}

TEST_F(BootIdt, FullSetupReplacesTheEarlyVcGate)
{
    // Bit 1 of the SEV status marks an encrypted register state. Statuses 3 and 7 have it and get
    // the #VC stub; 0 and 1 do not and get handler 0.
    struct {
        uint64_t sev_status;
        uint64_t vc_handler;
    } cases[] = {{0, 0}, {1, 0}, {3, address_of(boot_vc_stub)}, {7, address_of(boot_vc_stub)}};
    for (auto& c : cases) {
        SetUp();
        boot_idt_setup_early();
        sev_status_copy = c.sev_status;
        boot_idt_setup();
        EXPECT_EQ(address_of(boot_pf_stub), gate_handler(decomp_idt[14]));
        EXPECT_EQ(address_of(boot_nmi_stub), gate_handler(decomp_idt[2]));
        EXPECT_EQ(c.vc_handler, gate_handler(decomp_idt[29])) << "status " << c.sev_status;
        // The gate is present even with handler 0, so the early stub is replaced in each case.
        EXPECT_EQ(0x8f00, decomp_idt[29].bits);
        EXPECT_EQ(0, decomp_idt[0].bits);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(decomp_idt), fake_cpu::cpu().idt.base);
    }
}

TEST_F(BootIdt, TeardownLoadsAnEmptyIdt)
{
    boot_idt_setup();
    boot_idt_teardown();
    EXPECT_EQ(0, fake_cpu::cpu().idt.limit);
    EXPECT_EQ(0u, fake_cpu::cpu().idt.base);
}

TEST_F(BootIdt, NmiHandlerOnlyCounts)
{
    pt_regs regs{};
    regs.ip = 0x1234;
    for (int i = 0; i < 3; i++)
        boot_nmi_handler(&regs, 0);
    EXPECT_EQ(3u, spurious_nmi_count);
    EXPECT_EQ(0x1234u, regs.ip);
}

} // namespace
