#include <string.h>

#include "decompressor/boot_idt.h"
#include "decompressor/console.h"
#include "decompressor/setup_data_walk.h"
#include "include/setup_data.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/ports/uart16550.h"
#include "tests/unit/entry/ident_fixture.h"

extern "C" uint8_t _head[];

namespace entry_test {
namespace {

constexpr uint64_t IMAGE_START = 0x3000000;
constexpr uint64_t IMAGE_END = 0x3600000;
// Lies outside the pool area, so tables found here count as the loader's and the build starts its
// own.
constexpr uint64_t LOADER_TOP = 0x20000000;

class BootMap : public IdentFixture {
protected:
    void SetUp() override
    {
        IdentFixture::SetUp();
        set_cmdline("console=ttyS0");
    }

    // Writes only the 16-byte header; len counts the payload after it, so a node covers at to at +
    // 16 + len.
    void add_setup_data(uint64_t at, uint32_t len, uint64_t next)
    {
        setup_data node{};
        node.next = next;
        node.type = SETUP_PCI;
        node.len = len;
        fake_phys::write(at, &node, sizeof(node));
    }

    void build() { ident_maps_build(page(), {IMAGE_START, IMAGE_END, POOL_AREA}); }

    // The handler takes the address from CR2 and not from an argument, so CR2 has to be set before
    // the call.
    void fault(uint64_t address, uint64_t error_code)
    {
        fake_cpu::cpu().cr2 = address;
        pt_regs regs{};
        regs.ip = 0x1234;
        boot_pf_handler(&regs, error_code);
    }
};

TEST_F(BootMap, FreshTablesMapWhatTheDecompressorTouches)
{
    write_entry_page_tables(LOADER_TOP); // the loader maps the first 4 GiB
    fake_cpu::cpu().cr3 = LOADER_TOP;
    page()->hdr.setup_data = 0x30000000;
    add_setup_data(0x30000000, 16, 0x7fe00000 - 8);
    add_setup_data(0x7fe00000 - 8, 0x400000, 0);
    build();

    EXPECT_EQ(POOL_AREA, ident_top_table);
    EXPECT_EQ(PT_POOL_AREA_SIZE, pt_pool.size);
    EXPECT_EQ(page(), active_boot_params);
    for (uint64_t va :
         std::initializer_list<uint64_t>{IMAGE_START, IMAGE_END - 1, PAGE, CMDLINE, 0x30000000, 0x7fe00000 - 8,
                                         0x7fe00000ull + 0x3ffff0, 0x7fe00000ull + 0x400007})
        expect_identity(va);
    EXPECT_FALSE(translate(IMAGE_END + 2 * MIB2).has_value());
    EXPECT_EQ(ident_top_table, fake_cpu::cpu().cr3);
}

// The nodes are read through the loader's tables: a node they do not map ends the walk without a
// read and without a word (no console yet); what came before it is mapped.
TEST_F(BootMap, NodeOutsideTheLoadersTablesEndsTheWalkSilently)
{
    write_entry_page_tables(LOADER_TOP);
    for (unsigned j = 2 * 512; j < 2048; j++) // the loader maps 2 GiB only
        phys_ptr<uint64_t>(LOADER_TOP + 0x2000)[j] = 0;
    fake_cpu::cpu().cr3 = LOADER_TOP;
    fake_ports::install();
    fake_ports::uart16550 uart;
    fake_ports::attach(0x3f8, 8, uart);
    early_serial_port = 0x3f8;
    page()->hdr.setup_data = 0x30000000;
    add_setup_data(0x30000000, 16, 0x7fffff00); // runs past 2 GiB
    add_setup_data(0x7fffff00, 0x200, 0x90000000);
    fake_phys::protect(0x90000000, 0x1000);
    build();
    fake_phys::unprotect(0x90000000, 0x1000);
    early_serial_port = 0;
    fake_ports::uninstall();
    expect_identity(0x30000000);
    EXPECT_FALSE(translate(0x7fffff00).has_value());
    EXPECT_EQ(uart.transmitted, "");
}

TEST_F(BootMap, EntryTablesStayTheBaseAndAFaultAddsOnePageDirectory)
{
    write_entry_page_tables(POOL_AREA);
    fake_cpu::cpu().cr3 = POOL_AREA;
    build();
    EXPECT_EQ(POOL_AREA, ident_top_table);
    // The pool starts behind the entry tables, so new tables cannot overwrite the live ones.
    EXPECT_EQ(POOL_AREA + ENTRY_PAGE_TABLES_BYTES, pt_pool.base);
    EXPECT_EQ(0x1a000u, pt_pool.size);
    EXPECT_EQ(0u, pt_pool.used); // everything lies in the first 4 GiB, already mapped

    // 6 GiB is beyond the 4 GiB the entry tables cover. PDPT slot 6 is empty, so the fault takes
    // one page directory and fills a single 2 MiB leaf.
    fault(6 * GIB + 0x1234, 0x2);
    EXPECT_EQ(0x1000u, pt_pool.used);
    expect_identity(6 * GIB + 0x1234);
    expect_identity(6 * GIB + MIB2 - 1);
    EXPECT_FALSE(translate(6 * GIB + MIB2).has_value());
    EXPECT_EQ((POOL_AREA + ENTRY_PAGE_TABLES_BYTES) | 0x63, read_entry(POOL_AREA + 0x1000, 6));
    EXPECT_EQ(0x183u, read_entry(POOL_AREA + 0x2000, 0)); // the entry tables' own leaves stay
}

TEST_F(BootMap, FiveLevelTopOverTheEntryTables)
{
    use_five_levels();
    write_entry_page_tables(POOL_AREA);
    // The five-level top table sits just past the pool area, and its entry 0 points to the entry
    // code's PML4.
    uint64_t final_top = POOL_AREA + PT_POOL_AREA_SIZE;
    phys_ptr<uint64_t>(final_top)[0] = POOL_AREA | 0x67;
    fake_cpu::cpu().cr3 = final_top;
    build();
    EXPECT_EQ(final_top, ident_top_table);
    EXPECT_EQ(POOL_AREA + ENTRY_PAGE_TABLES_BYTES, pt_pool.base);
    // PML5 index 1 is empty, so the whole branch below it comes from the pool.
    fault(1ull << 48, 0);
    expect_identity((1ull << 48) + 0x10);
    // Still reached through PML5 entry 0 and the old entry tables.
    expect_identity(0x1000000);
}

TEST_F(BootMap, CyclicSetupDataChainEndsTheWalk)
{
    write_entry_page_tables(LOADER_TOP);
    fake_cpu::cpu().cr3 = LOADER_TOP;
    page()->hdr.setup_data = 0x30000000;
    add_setup_data(0x30000000, 16, 0x50000000);
    add_setup_data(0x50000000, 16, 0x30000000);
    build();
    expect_identity(0x30000000);
    expect_identity(0x50000000);
}

TEST_F(BootMap, NonMissingFaultsStop)
{
    fake_cpu::cpu().cr3 = LOADER_TOP;
    build();
    // Bit 0 means the page was present, bit 2 a user-mode access and bit 3 a reserved bit set in
    // an entry. Mapping the address would cure none of these, so no table page may be taken
    // either.
    for (uint64_t code : {0x1ull, 0x3ull, 0x4ull, 0x8ull, 0x9ull}) {
        uint64_t used = pt_pool.used;
        EXPECT_HALTS(fault(5 * GIB, code)) << "error code " << code;
        EXPECT_EQ(used, pt_pool.used);
    }
    // Instruction fetch and write to a missing page are plain misses.
    fault(5 * GIB, 0x10);
    fault(7 * GIB, 0x12);
    expect_identity(5 * GIB);
    expect_identity(7 * GIB);
}

TEST_F(BootMap, StopReportNamesTheRegionAndTheOffsetInTheImage)
{
    fake_cpu::cpu().cr3 = LOADER_TOP;
    build();
    fake_ports::uart16550 uart;
    fake_ports::install();
    fake_ports::attach(0x3f8, 8, uart);
    // Console output goes to this port, where the fake UART records it.
    early_serial_port = 0x3f8;
    fake_cpu::cpu().cr2 = 5 * GIB + 0x12345;
    pt_regs regs{};
    regs.ip = reinterpret_cast<uintptr_t>(_head) + 0x4321;
    EXPECT_HALTS(boot_pf_handler(&regs, 0x3));
    // The fixture does not reset this global, and the UART is a local of this test, so both are
    // disconnected here.
    early_serial_port = 0;
    fake_ports::uninstall();
    // CR2 is reported rounded down to its 2 MiB region (0x140012345 becomes 0x140000000), and RIP
    // as an offset from _head.
    EXPECT_EQ("Unexpected page-fault:\r\nError Code: 0000000000000003\r\nCR2: 0x0000000140000000\r\n"
              "RIP relative to _head: 0x0000000000004321\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted",
              uart.transmitted);
}

TEST_F(BootMap, FaultBeforeTheMapIsLoadedStops)
{
    // The loader's tables are live and the new map is fresh: entries added there would not end
    // the fault, so the handler must stop instead of returning.
    fake_cpu::cpu().cr3 = LOADER_TOP;
    ident_map_info.alloc_pgt_page = pt_pool_take_page;
    ident_map_info.context = &pt_pool;
    pt_pool = {POOL_AREA, PT_POOL_AREA_SIZE, 0};
    // ident_maps_build() is not called, so CR3 keeps LOADER_TOP while ident_top_table names a
    // different table.
    ident_top_table = pt_pool_take_page(&pt_pool);
    EXPECT_HALTS(fault(5 * GIB, 0x2));
}

TEST_F(BootMap, FaultInTheLastRegionOfTheAddressSpaceStops)
{
    fake_cpu::cpu().cr3 = LOADER_TOP;
    build();
    // The region starts at 0xffffffffffe00000, and adding 2 MiB for its end wraps to 0, which
    // leaves no valid range to map.
    EXPECT_HALTS(fault(0xffffffffffffff00ull, 0x2));
}

TEST_F(BootMap, FaultWithAnEmptyPoolStops)
{
    fake_cpu::cpu().cr3 = LOADER_TOP;
    build();
    // 9 GiB needs a new page directory. With the pool marked as used up, the mapping fails and the
    // handler must not return to the faulting code.
    pt_pool.used = pt_pool.size;
    EXPECT_HALTS(fault(9 * GIB, 0x2));
}

} // namespace
} // namespace entry_test
