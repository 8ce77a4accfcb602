// Making code executable, and the paging-depth switch prepared before and run after the exit.
#include <cstring>

#include "efistub/stub_extern.h"
#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::console_text;
using fake_uefi::fw;

// These tests check memory permission changes and the paging-depth switch by reading back what the
// fakes recorded. For permissions, a test puts a fake protocol or DXE table in the stub's global
// pointer, or only registers it, and compares the logged calls as strings. For paging,
// `efi_setup_5level_paging()` must run first, since it fills `paging_trampoline_page`;
// `efi_switch_paging_depth()` then works from that page and the fake CR3 and CR4.
class ExecRange : public StubTest {};

TEST_F(ExecRange, MemoryAttributeProtocolMakesThePagesReadOnlyExecutable)
{
    auto* m = fake_uefi::add_memory_attribute();
    efi_memattr_protocol = &m->protocol;
    ASSERT_EQ(efi_grant_exec_range(0x12345800, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(m->calls, (std::vector<std::string>{"set,0x12345000,0x2000,0x20000", "clear,0x12345000,0x2000,0x4000"}));
}

TEST_F(ExecRange, FailingProtocolNeverFallsBackToDxe)
{
    auto* m = fake_uefi::add_memory_attribute();
    m->clear_script = {EFI_UNSUPPORTED};
    efi_memattr_protocol = &m->protocol;
    auto* dxe = fake_uefi::add_dxe_services();
    efi_dxe_services = &dxe->table;
    EXPECT_EQ(efi_grant_exec_range(0x1000000, 0x1200000), EFI_UNSUPPORTED);
    EXPECT_TRUE(dxe->calls.empty());
    EXPECT_EQ(console_text(), log_line("\0014WARNING: Failed to clear EFI_MEMORY_XP attribute\n"));
}

TEST_F(ExecRange, NeitherServiceMeansNothingToDo)
{
    EXPECT_EQ(efi_grant_exec_range(0x1000000, 0x1200000), EFI_SUCCESS);
    EXPECT_TRUE(fw().calls.empty());
}

TEST_F(ExecRange, DxePathChangesOnlyProtectedSystemMemoryClippedToTheRange)
{
    auto* dxe = fake_uefi::add_dxe_services();
    efi_dxe_services = &dxe->table;
    dxe->spaces = {
        {0x1000000, 0x800000, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory, nullptr, nullptr},
        {0x1800000, 0x100000, 0, EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory, nullptr, nullptr},
        {0x1900000, 0x100000, 0, EFI_MEMORY_XP, 3 /* memory-mapped I/O */, nullptr, nullptr},
        {0x1a00000, 0x1000000, 0, EFI_MEMORY_RO, EfiGcdMemoryTypeSystemMemory, nullptr, nullptr},
    };
    ASSERT_EQ(efi_grant_exec_range(0x1400800, 0x800000), EFI_SUCCESS);
    std::vector<std::string> sets;
    for (auto& c : dxe->calls)
        if (c.rfind("set", 0) == 0)
            sets.push_back(c);
    EXPECT_EQ(sets, (std::vector<std::string>{"set,0x1400000,0x400000,0x8", "set,0x1a00000,0x201000,0x8"}));
}

TEST_F(ExecRange, DxeFailureWarnsAndEndsTheWalk)
{
    auto* dxe = fake_uefi::add_dxe_services();
    efi_dxe_services = &dxe->table;
    dxe->spaces = {{0x1000000, 0x1000, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory, nullptr, nullptr},
                   {0x1001000, 0x1000, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory, nullptr, nullptr}};
    dxe->set_script = {EFI_ACCESS_DENIED};
    EXPECT_EQ(efi_grant_exec_range(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(console_text(),
              log_line("\0014WARNING: Unable to unprotect memory range [01000000,01001000]: 800000000000000f\n"));
    EXPECT_EQ(dxe->calls.size(), 2u);
}

TEST_F(ExecRange, ZeroLengthDescriptorDoesNotStallTheWalk)
{
    auto* dxe = fake_uefi::add_dxe_services();
    efi_dxe_services = &dxe->table;
    dxe->spaces = {{0x1000000, 0, 0, 0, EfiGcdMemoryTypeSystemMemory, nullptr, nullptr}};
    EXPECT_EQ(efi_grant_exec_range(0x1000000, 0x2000), EFI_SUCCESS);
}

TEST_F(ExecRange, ImageSectionsGetCodeReadOnlyAndOneOfTheTwoXpChanges)
{
    auto* m = fake_uefi::add_memory_attribute();
    m->attributes = EFI_MEMORY_XP;
    efi_protect_image_sections(0x100000, 0x30000, 0x10000);
    EXPECT_EQ(m->calls, (std::vector<std::string>{"get,0x100000,0x30000,0", "set,0x100000,0x10000,0x20000",
                                                  "clear,0x100000,0x10000,0x4000"}));
    SetUp();
    m = fake_uefi::add_memory_attribute();
    efi_protect_image_sections(0x100000, 0x30000, 0x10000);
    EXPECT_EQ(m->calls.back(), "set,0x110000,0x20000,0x4000");
    SetUp();
    efi_protect_image_sections(0x100000, 0x30000, 0x10000);
    EXPECT_EQ(console_text(), "");
}

class PagingSwitch : public StubTest {
protected:
    // Reports leaf 7 as the highest CPUID leaf and sets bit 16 of ECX in leaf 7, subleaf 0, the
    // flag for 5-level paging.
    void la57_cpu()
    {
        fake_cpu::set_cpuid(0, fake_cpu::ANY_SUBLEAF, {7, 0, 0, 0});
        fake_cpu::set_cpuid(7, 0, {0, 0, 1u << 16, 0});
    }
};

TEST_F(PagingSwitch, WithoutLa57NothingIsPrepared)
{
    // First leaf 7 is out of reach, then it is reachable but without the flag. Either way no page
    // is allocated, and the later switch must do nothing when the page address is 0.
    fake_cpu::set_cpuid(0, fake_cpu::ANY_SUBLEAF, {6, 0, 0, 0});
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    fake_cpu::set_cpuid(0, fake_cpu::ANY_SUBLEAF, {7, 0, 0, 0});
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_TRUE(fw().calls.empty());
    EXPECT_EQ(paging_trampoline_page, 0u);
    efi_switch_paging_depth();
    EXPECT_EQ(fw().level_switch_code, 0u);
}

TEST_F(PagingSwitch, CopyIsRebasedAndPaddedBelow4GiB)
{
    la57_cpu();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    ASSERT_NE(paging_trampoline_page, 0u);
    EXPECT_EQ(fw().calls[0], "AllocatePages(1,2,2,0xffffffff)");
    const uint8_t* copy = reinterpret_cast<const uint8_t*>(paging_trampoline_page);
    EXPECT_EQ(std::memcmp(copy, level_switch_trampoline, 0x5f), 0);
    uint32_t target;
    std::memcpy(&target, copy + 0x60, 4);
    EXPECT_EQ(target, static_cast<uint32_t>(paging_trampoline_page) + 0x1d);
    for (int i = 0x66; i < 0x1000; i++)
        ASSERT_EQ(copy[i], 0x90) << i;
}

TEST_F(PagingSwitch, FourToFiveLevelsBuildsANewTopTable)
{
    la57_cpu();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    fake_cpu::cpu().cr3 = 0x7654321000ull | 0x18;
    fake_cpu::cpu().cr4 = X86_CR4_PAE;
    efi_switch_paging_depth();
    uint64_t page1 = paging_trampoline_page + 0x1000;
    EXPECT_EQ(fw().level_switch_code, paging_trampoline_page);
    EXPECT_EQ(fw().level_switch_table, page1);
    const uint64_t* table = reinterpret_cast<const uint64_t*>(page1);
    EXPECT_EQ(table[0], 0x7654321000ull | 0x67);
    for (int i = 1; i < 512; i++)
        ASSERT_EQ(table[i], 0u);
    EXPECT_EQ(fake_cpu::cpu().gdt.limit, 0x17);
}

TEST_F(PagingSwitch, FiveToFourLevelsUsesTheFirstFourthLevelTable)
{
    la57_cpu();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    opt_no5lvl = 1;
    alignas(4096) static uint64_t pml5[512];
    uint64_t low_pml4 = 0x3000000;
    pml5[0] = low_pml4 | 0x63;
    fake_cpu::cpu().cr3 = reinterpret_cast<uint64_t>(pml5);
    fake_cpu::cpu().cr4 = X86_CR4_PAE | X86_CR4_LA57;
    efi_switch_paging_depth();
    EXPECT_EQ(fw().level_switch_table, low_pml4);

    // A fourth-level table above 4 GiB is copied into page 1.
    alignas(4096) static uint64_t high_pml4[512];
    high_pml4[7] = 0xabc;
    pml5[0] = reinterpret_cast<uint64_t>(high_pml4) | 0x63;
    ASSERT_GT(reinterpret_cast<uint64_t>(high_pml4), 0xffffffffull);
    efi_switch_paging_depth();
    EXPECT_EQ(fw().level_switch_table, paging_trampoline_page + 0x1000);
    EXPECT_EQ(reinterpret_cast<const uint64_t*>(paging_trampoline_page + 0x1000)[7], 0xabcu);
}

TEST_F(PagingSwitch, DepthAlreadyRightChangesNothing)
{
    la57_cpu();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    // Five levels wanted and active, then four wanted and active: the recorded code address stays
    // 0 through both calls.
    fake_cpu::cpu().cr4 = X86_CR4_PAE | X86_CR4_LA57;
    efi_switch_paging_depth();
    opt_no5lvl = 1;
    fake_cpu::cpu().cr4 = X86_CR4_PAE;
    efi_switch_paging_depth();
    EXPECT_EQ(fw().level_switch_code, 0u);
}

} // namespace
