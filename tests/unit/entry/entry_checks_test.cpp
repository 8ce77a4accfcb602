// The entry code's work in 64-bit mode before the move: the run-area check with its stop on the
// serial console (in a simulated TDX guest, so the port accesses are seen), and the 32-bit entry's
// tables written again where the moved image keeps them.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "coco/tdx.h"
#include "coco/unaccepted.h"
#include "decompressor/console.h"
#include "decompressor/entry_checks.h"
#include "decompressor/ident_map.h"
#include "decompressor/phys_reach.h"
#include "include/x86.h"
#include "include/boot_params.h"
#include "include/e820.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/tdx/fake_tdx.h"
#include "tests/unit/entry/page_walker.h"
#include "tests/unit/entry/tdx_guest.h"

namespace {

constexpr uint64_t PAGE = 0x90000, CMDLINE = 0x98000;
constexpr uint64_t OUTPUT = 0x1000000, INIT_SIZE = 0x847000;
constexpr uint64_t LOADED_POOL = 0x1020000, TARGET_POOL = 0x1820000, LOADER_TABLES = 0x200000;

class EntryChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        entry_test::tdx_guest_reset();
        reset_globals();
        // Garbage where the loaded image's zero-initialised data would be.
        early_serial_port = 0x2e8;
        vga_cols = vga_lines = 80;
        set_cmdline("earlyprintk=serial,ttyS0,115200");
        page()->hdr.init_size = INIT_SIZE;
        page()->e820_entries = 2;
        page()->e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
        page()->e820_table[1] = {0x100000, 0x1ff00000, E820_TYPE_RAM};
        loader_tables(LOADER_TABLES);
    }
    void TearDown() override
    {
        reset_globals();
        fake_ports::uninstall();
    }
    static void reset_globals()
    {
        early_serial_port = 0;
        vga_cols = vga_lines = 0;
        tdx_probe_done = tdx_guest_detected = 0;
        active_boot_params = nullptr;
    }
    static boot_params* page() { return phys_ptr<boot_params>(PAGE); }
    static void set_cmdline(const char* text)
    {
        fake_phys::write(CMDLINE, text, strlen(text) + 1);
        page()->hdr.cmd_line_ptr = CMDLINE;
    }
    // Tables that map the first 4 GiB, as the 32-bit entry or a 64-bit loader leaves them.
    static void loader_tables(uint64_t base, uint64_t mask_high = 0)
    {
        entry_page_tables_write(base, uint32_t(mask_high));
        fake_cpu::cpu().cr3 = base;
    }
    static std::string serial_text()
    {
        std::string plain;
        for (char c : entry_test::tdx_serial_text())
            if (c != '\r')
                plain += c;
        return plain;
    }
    static bool run()
    {
        return fake_cpu::runs_to_halt([] { entry_check_before_move(page(), OUTPUT, LOADED_POOL, TARGET_POOL); });
    }
    static bool untouched(uint64_t base)
    {
        for (uint64_t i = 0; i < ENTRY_PAGE_TABLES_BYTES / 8; i++)
            if (phys_ptr<uint64_t>(base)[i])
                return false;
        return true;
    }
};

TEST_F(EntryChecks, ConflictStopsOnTheNamedSerialPortBeforeAnyTableIsWritten)
{
    struct {
        const char* cmdline;
        uint64_t initrd;
        const char* said; // nullptr: the boot goes on
    } rows[] = {
        {"earlyprintk=serial,ttyS0,115200", OUTPUT + INIT_SIZE - 0x1000,
         "\n\nThe initrd at 0x1846000-0x1946000 lies where the kernel must be unpacked (0x1000000-0x1847000)\n\n -- "
         "System halted"},
        {"console=uart8250,io,0x3f8,115200", OUTPUT + 0x800000,
         "\n\nThe initrd at 0x1800000-0x1900000 lies where the kernel must be unpacked (0x1000000-0x1847000)\n\n -- "
         "System halted"},
        {"quiet", OUTPUT + 0x800000, ""}, // no serial console named: a silent stop
        {"earlyprintk=serial,ttyS0,115200", OUTPUT + INIT_SIZE, nullptr},
    };
    for (const auto& r : rows) {
        SetUp();
        set_cmdline(r.cmdline);
        loader_tables(LOADED_POOL);
        page()->hdr.ramdisk_image = uint32_t(r.initrd);
        page()->hdr.ramdisk_size = 0x100000;
        EXPECT_EQ(run(), r.said != nullptr) << r.cmdline;
        if (r.said) {
            EXPECT_EQ(serial_text(), r.said) << r.cmdline;
            EXPECT_EQ(fake_cpu::cpu().cr3, LOADED_POOL);
            EXPECT_TRUE(untouched(TARGET_POOL));
            EXPECT_EQ(vga_cols, 0) << "the screen stays off whatever the loaded image's data held";
        }
    }
}

TEST_F(EntryChecks, TooLittleRam)
{
    page()->e820_table[1] = {0x100000, 0x16e0000, E820_TYPE_RAM}; // -m 24M
    EXPECT_TRUE(run());
    EXPECT_EQ(serial_text(), "\n\nNot enough memory for the kernel: it needs 0x847000 bytes (8 MiB) of RAM at "
                             "0x1000000, RAM there ends at 0x17e0000\n\n -- System halted");
}

// A loader that copied the image's first sector leaves garbage in the fields the scrub drops (the
// initrd's high half among them): the check reads the page as the kernel will.
TEST_F(EntryChecks, ScrubsFirst)
{
    page()->sentinel = 0xff;
    page()->hdr.ramdisk_image = 0x1800000;
    page()->hdr.ramdisk_size = 0x1000;
    page()->ext_ramdisk_image = 1; // 4 GiB + 24 MiB: clear of the area; scrubbed: in it
    EXPECT_TRUE(run());
    EXPECT_EQ(page()->sentinel, 0);
}

// After the check the 32-bit entry's first tables (live at the loaded image's pool) are written again
// at the moved image's pool and loaded, with the encryption mask they carry; a 64-bit loader's
// tables stay.
TEST_F(EntryChecks, FirstTablesMoveToTheTargetPool)
{
    loader_tables(LOADED_POOL, 0x8000); // encryption bit 47
    EXPECT_FALSE(run());
    EXPECT_EQ(fake_cpu::cpu().cr3, TARGET_POOL);
    for (uint64_t va : {0ull, 0x1234567ull, 0xffffffffull}) {
        const auto t = entry_test::walk(TARGET_POOL, va, false, 0x7ffffffff000ull);
        ASSERT_TRUE(t.has_value()) << std::hex << va;
        EXPECT_EQ(t->physical, va);
        EXPECT_EQ(t->leaf_entry & 0xfff, 0x183u);
        EXPECT_EQ(t->leaf_entry >> 32, 0x8000u);
    }
    EXPECT_FALSE(entry_test::walk(TARGET_POOL, 0x100000000ull, false, 0x7ffffffff000ull).has_value());

    SetUp();
    EXPECT_FALSE(run());
    EXPECT_EQ(fake_cpu::cpu().cr3, LOADER_TABLES);
    EXPECT_TRUE(untouched(TARGET_POOL));
}

// What the loaded tables map, through every kind of leaf, at 4 and 5 levels.
TEST(LiveTablesMap, FollowsPresentEntriesToTheirLeaves)
{
    fake_cpu::reset();
    fake_phys::reset();
    constexpr uint64_t PML5 = 0x10000, PML4 = 0x11000, PDPT = 0x12000, PD = 0x13000, PT = 0x14000;
    constexpr uint64_t GIB = 0x40000000, MIB2 = 0x200000;
    uint64_t* t = phys_ptr<uint64_t>(PML5);
    t[0] = PML4 | 3;            // PML5[0]
    t[512] = PDPT | 3;          // PML4[0]
    t[1024] = 0 | 0x83;         // [0, 1 GiB): a 1 GiB leaf
    t[1025] = PD | 3;           // [1 GiB, 2 GiB)
    t[1536] = GIB | 0x83;       // [1 GiB, +2 MiB)
    t[1537] = PT | 3;           // [1 GiB + 2 MiB, +2 MiB) in 4 KiB pages
    t[2048] = (GIB + MIB2) | 3; // its first page only
    struct {
        uint64_t start, end;
        bool mapped;
    } rows[] = {
        {0, GIB, true},
        {GIB - 8, GIB + 8, true},
        {GIB + MIB2, GIB + MIB2 + 0x1000, true},
        {GIB + MIB2 + 0xfff, GIB + MIB2 + 0x1001, false}, // the next page is missing
        {GIB + 2 * MIB2, GIB + 2 * MIB2 + 1, false},
        {512 * GIB, 512 * GIB + 1, false}, // PML4[1]
        {5 * GIB, 5 * GIB, true},          // empty
        {0, 1ull << 36, false},            // past the 36-bit width without leaf 0x80000008
    };
    for (bool five : {false, true}) {
        fake_cpu::cpu().cr3 = five ? PML5 : PML4;
        fake_cpu::cpu().cr4 = five ? (X86_CR4_PAE | X86_CR4_LA57) : X86_CR4_PAE;
        for (const auto& r : rows)
            EXPECT_EQ(live_tables_map(r.start, r.end), r.mapped)
                << std::hex << r.start << "-" << r.end << " five " << five;
    }
    fake_cpu::set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
    fake_cpu::set_cpuid(0x80000008, 0, {0x3039, 0, 0, 0}); // 57 bits: held to 52 (then 5-level canonical)
    EXPECT_EQ(phys_reach_limit(), 1ull << 52);
    fake_cpu::cpu().cr4 = X86_CR4_PAE;
    EXPECT_EQ(phys_reach_limit(), 1ull << 47);
    EXPECT_FALSE(live_tables_map(1ull << 47, (1ull << 47) + 1)); // past the canonical half: not walked
}

} // namespace
