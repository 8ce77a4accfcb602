#include <string.h>

#include <vector>

#include "include/e820.h"
#include "tests/unit/entry/ident_fixture.h"

namespace entry_test {
namespace {

constexpr uint64_t LOADER_PML4 = 0x20000000;
constexpr uint64_t LOADER_PML5 = 0x20100000;
// Where the setup must leave the lasting top table after a switch.
constexpr uint64_t FINAL_TOP = 0x30000000;

class PagingLevels : public IdentFixture {
protected:
    void SetUp() override
    {
        IdentFixture::SetUp();
        set_cmdline("console=ttyS0");
        set_bda(0x9fc0, 639); // EBDA at 0x9fc00, 639 KiB base memory
        add_ram(0, 0x9fc00);
        add_ram(0x100000, 0x7ff00000);
        for (unsigned i = 0; i < 8; i++)
            code[i] = uint8_t(0x90 + i);
        // Stands for the far-jump operand at offset 0x60: an offset from the start of the code,
        // which the setup must turn into an absolute address inside the copy.
        uint32_t return_offset = 0x1d;
        memcpy(code + 0x60, &return_offset, 4);
        // The record is static and would otherwise carry over from the test before.
        seen = {};
    }

    // 0x40e holds the segment of the extended BIOS data area (its address divided by 16) and 0x413
    // the base memory size in KiB.
    void set_bda(uint16_t ebda_segment, uint16_t base_kb)
    {
        fake_phys::write(0x40e, &ebda_segment, 2);
        fake_phys::write(0x413, &base_kb, 2);
    }
    void add_ram(uint64_t addr, uint64_t size, uint32_t type = E820_TYPE_RAM)
    {
        boot_params* p = page();
        p->e820_table[p->e820_entries++] = {addr, size, type};
    }
    // CPUID leaf 0 gives the highest leaf, which must reach 7 before leaf 7 counts; bit 16 of its
    // ECX reports five-level paging.
    void cpu_with_la57(bool la57)
    {
        fake_cpu::set_cpuid(0, 0, {7, 0, 0, 0});
        fake_cpu::set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
    }

    // What the trampoline saw when it was entered.
    struct seen_state {
        unsigned calls;
        uint64_t copy, new_top;
        std::vector<uint8_t> code_copy;
        std::vector<uint64_t> top_copy;
    };
    // Static, because the trampoline is passed as a plain function without a fixture object.
    static inline seen_state seen;
    static inline uint8_t code[0xa0];

    static void fake_trampoline(uint64_t copy, uint64_t new_top)
    {
        seen.calls++;
        seen.copy = copy;
        seen.new_top = new_top;
        uint8_t* c = phys_ptr<uint8_t>(copy);
        // The bytes are copied now, since the setup restores the borrowed area before run()
        // returns.
        seen.code_copy.assign(c, c + 0xa0);
        uint64_t* t = phys_ptr<uint64_t>(new_top);
        seen.top_copy.assign(t, t + 512);
        fake_cpu::cpu().cr3 = new_top;
        // Flipping the bit serves both directions, four to five levels and back.
        fake_cpu::cpu().cr4 ^= X86_CR4_LA57;
    }

    void run() { paging_levels_setup(page(), FINAL_TOP, {code, 0x60, fake_trampoline}); }
};

TEST_F(PagingLevels, AreaBelowTheEbdaInsideRam) { EXPECT_EQ(0x9d000u, trampoline_area_choose(*page())); }

TEST_F(PagingLevels, EfiBootIgnoresTheBiosDataArea)
{
    page()->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    fake_phys::protect(0, 0x1000); // reading 0x40e or 0x413 would crash the test
    EXPECT_EQ(0x9d000u, trampoline_area_choose(*page()));
    page()->efi_info.efi_loader_signature = EFI32_LOADER_SIGNATURE;
    EXPECT_EQ(0x9d000u, trampoline_area_choose(*page()));
    // The next SetUp() writes the BIOS words into this page again.
    fake_phys::unprotect(0, 0x1000);
}

TEST_F(PagingLevels, AreaChoiceTable)
{
    struct row {
        uint16_t ebda_segment, base_kb;
        uint64_t ram_start, ram_size;
        uint64_t area;
    } rows[] = {
        {0x9fc0, 639, 0, 0x9fc00, 0x9d000},  // base memory above 0x9f000: default limit
        {0x9000, 639, 0, 0x9fc00, 0x8e000},  // EBDA at 0x90000 lowers the limit
        {0x1000, 639, 0, 0x9fc00, 0x9d000},  // EBDA below 0x20000 is not believed
        {0, 100, 0, 0x9fc00, 0x9d000},       // base memory below 0x20000 is not believed
        {0, 600, 0, 0x9fc00, 0x94000},       // 600 KiB = 0x96000
        {0, 639, 0x50000, 0x1000, 0x9d000},  // only RAM entry smaller than 8 KiB: skipped
        {0, 639, 0x50000, 0x4800, 0x52000},  // end rounded down to 4 KiB first
        {0, 639, 0xa0000, 0x10000, 0x9d000}, // RAM above the limit is skipped
    };
    for (const row& r : rows) {
        page()->e820_entries = 0;
        set_bda(r.ebda_segment, r.base_kb);
        add_ram(r.ram_start, r.ram_size);
        EXPECT_EQ(r.area, trampoline_area_choose(*page()))
            << std::hex << r.ebda_segment << " " << r.base_kb << " " << r.ram_start << "+" << r.ram_size;
    }
}

TEST_F(PagingLevels, AreaIgnoresReservedEntriesAndTakesTheLastRam)
{
    page()->e820_entries = 0;
    add_ram(0, 0x60000);
    add_ram(0x60000, 0x20000, E820_TYPE_RESERVED);
    add_ram(0x80000, 0x8000);
    // The last RAM entry ends at 0x88000, and 0x88000 - 0x2000 is the result.
    EXPECT_EQ(0x86000u, trampoline_area_choose(*page()));
}

TEST_F(PagingLevels, EntryCountAboveTheTableIsClamped)
{
    page()->e820_entries = 200; // a loader's nonsense count: the table holds 128
    EXPECT_EQ(0x9d000u, trampoline_area_choose(*page()));
}

TEST_F(PagingLevels, DepthAlreadyRightTouchesNothing)
{
    cpu_with_la57(true);
    fake_cpu::cpu().cr4 |= X86_CR4_LA57;
    fake_cpu::cpu().cr3 = LOADER_PML5;
    // A known pattern where the trampoline area would be, so that a needless copy shows up.
    fake_phys::fill(0x9d000, 0xa5, 0x2000);
    run();
    EXPECT_EQ(0u, seen.calls);
    // The paging globals must be set even when no switch is needed.
    EXPECT_EQ(1u, five_level_paging_active);
    EXPECT_EQ(48u, top_level_shift);
    EXPECT_EQ(512u, pml4_entries_per_table);
    EXPECT_EQ(LOADER_PML5, fake_cpu::cpu().cr3);
    EXPECT_EQ(0u, trampoline_addr);
    EXPECT_EQ(0xa5, *phys_ptr<uint8_t>(0x9e000));
    EXPECT_EQ(page(), active_boot_params);
}

TEST_F(PagingLevels, FourToFiveLinksTheCurrentPml4)
{
    cpu_with_la57(true);
    fake_cpu::cpu().cr3 = LOADER_PML4 | 0x18; // PWT|PCD bits are not part of the address
    fake_phys::fill(0x9d000, 0x5a, 0x2000);
    run();
    ASSERT_EQ(1u, seen.calls);
    EXPECT_EQ(0x9d000u, trampoline_addr);
    // The first borrowed page holds the temporary top table, the second the code.
    EXPECT_EQ(0x9e000u, seen.copy);
    EXPECT_EQ(0x9d000u, seen.new_top);
    // The old PML4 becomes entry 0 of the new PML5, so addresses mapped before the switch keep
    // their translation.
    EXPECT_EQ(LOADER_PML4 | 0x67, seen.top_copy[0]);
    for (unsigned i = 1; i < 512; i++)
        ASSERT_EQ(0u, seen.top_copy[i]);
    // Code copied and the far-jump target rebased to the copy.
    EXPECT_EQ(0, memcmp(seen.code_copy.data(), code, 0x60));
    uint32_t target;
    memcpy(&target, seen.code_copy.data() + 0x60, 4);
    EXPECT_EQ(0x9e000u + 0x1d, target);
    // Afterwards: the final top table is live and the borrowed memory holds its old bytes.
    EXPECT_EQ(FINAL_TOP, fake_cpu::cpu().cr3);
    // The temporary table disappears when the borrowed page is restored, so its contents must
    // already be in FINAL_TOP and CR3 must point there.
    EXPECT_EQ(LOADER_PML4 | 0x67, read_entry(FINAL_TOP, 0));
    for (uint64_t a = 0x9d000; a < 0x9f000; a++)
        ASSERT_EQ(0x5a, *phys_ptr<uint8_t>(a)) << std::hex << a;
    EXPECT_EQ(1u, five_level_paging_active);
}

TEST_F(PagingLevels, No5lvlSwitchesDownToACopyOfThePml4)
{
    set_cmdline("root=/dev/sda no5lvl");
    cpu_with_la57(true);
    fake_cpu::cpu().cr4 |= X86_CR4_LA57;
    fake_cpu::cpu().cr3 = LOADER_PML5;
    // Entry 0 of the PML5 leads to the PML4 that covers the low addresses; that table becomes the
    // new top.
    phys_ptr<uint64_t>(LOADER_PML5)[0] = LOADER_PML4 | 0x63;
    // Each entry gets a different value, so a short or shifted copy would be noticed.
    for (unsigned i = 0; i < 512; i++)
        phys_ptr<uint64_t>(LOADER_PML4)[i] = 0x40000000ull * i | 0x83;
    run();
    ASSERT_EQ(1u, seen.calls);
    for (unsigned i = 0; i < 512; i++)
        ASSERT_EQ(0x40000000ull * i | 0x83, seen.top_copy[i]);
    EXPECT_EQ(0, memcmp(phys_ptr<uint8_t>(FINAL_TOP), phys_ptr<uint8_t>(LOADER_PML4), 4096));
    EXPECT_EQ(FINAL_TOP, fake_cpu::cpu().cr3);
    EXPECT_EQ(0u, five_level_paging_active);
    EXPECT_EQ(39u, top_level_shift);
    EXPECT_EQ(1u, pml4_entries_per_table);
    EXPECT_EQ(0u, fake_cpu::cpu().cr4 & X86_CR4_LA57);
}

TEST_F(PagingLevels, NoCommandLineOrNoLa57StaysOnFourLevels)
{
    cpu_with_la57(true);
    page()->hdr.cmd_line_ptr = 0;
    run();
    EXPECT_EQ(0u, seen.calls);
    EXPECT_EQ(0u, five_level_paging_active);

    // Starts again from a clean processor and page, which also restores the command line.
    SetUp();
    cpu_with_la57(false);
    run();
    EXPECT_EQ(0u, seen.calls);
    EXPECT_EQ(0u, five_level_paging_active);

    SetUp();
    fake_cpu::set_cpuid(0, 0, {6, 0, 0, 0});
    // Leaf 7 claims five-level support, but leaf 0 reports 6 as the highest leaf, so the claim
    // must not be used.
    fake_cpu::set_cpuid(7, 0, {0, 0, 1u << 16, 0});
    run();
    EXPECT_EQ(0u, five_level_paging_active);
}

TEST_F(PagingLevels, SentinelScrubsThePageFirst)
{
    cpu_with_la57(false);
    // A nonzero sentinel means the loader did not clear the page, so the fields outside the setup
    // header cannot be relied on.
    page()->sentinel = 0xff;
    page()->acpi_rsdp_addr = 0x12345;
    page()->ext_cmd_line_ptr = 0x7; // dropped: the command line stays below 4 GiB
    run();
    EXPECT_EQ(0, page()->sentinel);
    EXPECT_EQ(0u, page()->acpi_rsdp_addr);
    EXPECT_EQ(0u, page()->ext_cmd_line_ptr);
    // The setup header survives the scrub, and with it the low half of the command line address.
    EXPECT_EQ(CMDLINE, page()->hdr.cmd_line_ptr);
}

} // namespace
} // namespace entry_test
