// The extraction driver's own decisions: the memory-encryption vote, the destination checks and the
// check of the run area against what the loader placed. (The whole driver installs the native port accessors and runs
// only in the image.)
#include <string.h>

#include <string>

#include "decompressor/console.h"
#include "decompressor/extract.h"
#include "include/boot_params.h"
#include "include/e820.h"
#include "include/setup_data.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/ports/uart16550.h"
#include "tests/unit/entry/ident_fixture.h"

namespace entry_test {
namespace {

class Extract : public IdentFixture {
protected:
    void SetUp() override
    {
        IdentFixture::SetUp();
        active_boot_params = page();
    }
};

TEST_F(Extract, MemoryEncryptionVote)
{
    struct {
        const char* cmdline;
        bool bit;
    } rows[] = {
        {"mem_encrypt=on", true},
        {"mem_encrypt=off mem_encrypt=on", true},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
        {"mem_encrypt=off", false},
        {"root=/dev/vda", false},
    };
    for (auto& r : rows) {
        page()->hdr.xloadflags = XLF_KERNEL_64;
        set_cmdline(r.cmdline);
        vote_memory_encryption(*page());
        EXPECT_EQ(r.bit, (page()->hdr.xloadflags & XLF_MEM_ENCRYPTION) != 0) << r.cmdline;
        EXPECT_TRUE(page()->hdr.xloadflags & XLF_KERNEL_64);
    }
    // Without either word, or without a command line, the bit stays as it came.
    page()->hdr.xloadflags = XLF_MEM_ENCRYPTION;
    set_cmdline("mem_encrypt=off");
    vote_memory_encryption(*page());
    EXPECT_TRUE(page()->hdr.xloadflags & XLF_MEM_ENCRYPTION);
    page()->hdr.cmd_line_ptr = 0;
    vote_memory_encryption(*page());
    EXPECT_TRUE(page()->hdr.xloadflags & XLF_MEM_ENCRYPTION);
}

TEST_F(Extract, DestinationChecks)
{
    constexpr uint64_t NEEDED = 0x3800000;
    constexpr uint64_t LOW = 0x5000000;
    struct {
        uint64_t output, virt_addr, decompressor;
        bool stops;
    } rows[] = {
        {0x1000000, 0x1000000, LOW, false},
        {0x1000000, 0x40000000 - NEEDED, LOW, false}, // virtual end exactly at 1 GiB
        {0x1000000, 0x40000000 - NEEDED + 0x200000, LOW, true},
        {0x1100000, 0x1000000, LOW, true},
        {0x1000000, 0x1100000, LOW, true},
        {0x1000000, 0x1000000, 1ull << 46, true},
        {0x1000000, 0x1000000, (1ull << 46) - 0x1000, false},
    };
    for (auto& r : rows) {
        bool halted = fake_cpu::runs_to_halt([&] { check_destination(r.output, r.virt_addr, NEEDED, r.decompressor); });
        EXPECT_EQ(r.stops, halted) << std::hex << r.output << " " << r.virt_addr << " " << r.decompressor;
    }
}

// The run area of a SeaBIOS boot: the kernel at 16 MiB, the moved image at the top of init_size,
// the loader's data where QEMU and SeaBIOS put it (page and command line low, the initrd at the top
// of RAM).
class RunArea : public Extract {
protected:
    static constexpr uint64_t OUTPUT = 0x1000000;
    static constexpr uint64_t NEEDED = 0x800000;
    static constexpr uint64_t INIT_SIZE = 0x847000; // the bundled kernel's
    fake_ports::uart16550 serial;

    void SetUp() override
    {
        Extract::SetUp();
        fake_ports::install();
        fake_ports::attach(0x3f8, 8, serial);
        early_serial_port = 0x3f8;
        vga_cols = vga_lines = 0;
        set_cmdline("console=ttyS0 nokaslr");
        ram({{0, 0x9fc00, E820_TYPE_RAM},
             {0x9fc00, 0x400, E820_TYPE_RESERVED},
             {0x100000, 0xfee0000, E820_TYPE_RAM},
             {0xffe0000, 0x20000, E820_TYPE_RESERVED}});
    }
    void TearDown() override
    {
        early_serial_port = 0;
        Extract::TearDown();
    }
    void ram(std::initializer_list<boot_e820_entry> entries)
    {
        page()->e820_entries = 0;
        for (const boot_e820_entry& e : entries)
            page()->e820_table[page()->e820_entries++] = e;
    }
    void initrd(uint64_t start, uint64_t size)
    {
        page()->hdr.ramdisk_image = uint32_t(start);
        page()->ext_ramdisk_image = uint32_t(start >> 32);
        page()->hdr.ramdisk_size = uint32_t(size);
        page()->ext_ramdisk_size = uint32_t(size >> 32);
    }
    // "" when the check lets the boot go on, else the message of the framed stop.
    std::string check(uint64_t output = OUTPUT, uint64_t size = INIT_SIZE,
                      setup_data_reach reach = setup_data_reach::mappable)
    {
        serial.transmitted.clear();
        const auto run = [&] {
            if (reach == setup_data_reach::mappable)
                check_run_area(*page(), output, size);
            const run_area_conflict found = run_area_first_conflict(*page(), output, size, reach, false);
            if (found.fault != run_area_fault::none)
                run_area_stop(found, output, size);
        };
        if (!fake_cpu::runs_to_halt(run))
            return "";
        std::string text;
        for (char c : serial.transmitted)
            if (c != '\r')
                text.push_back(c);
        const std::string head = "\n\n", tail = "\n\n -- System halted";
        if (text.size() < head.size() + tail.size() || text.compare(0, head.size(), head) ||
            text.compare(text.size() - tail.size(), tail.size(), tail))
            return "unframed: " + text;
        return text.substr(head.size(), text.size() - head.size() - tail.size());
    }
};

// QEMU's -kernel with a 240 MB initrd in 256 MiB puts it at [0xfe0000, 0xffe0000), over 16 MiB.
TEST_F(RunArea, InitrdWhereTheKernelGoes)
{
    initrd(0xfe0000, 0xf000000);
    EXPECT_EQ(check(), "The initrd at 0xfe0000-0xffe0000 lies where the kernel must be unpacked (0x1000000-0x1847000)");
    initrd(0x1800000 - 1, 0x1000);
    EXPECT_NE(check(), "");
    // Right after the kernel, where the moved image, its stack, heap and page tables lie.
    initrd(OUTPUT + NEEDED, 0x1000000);
    EXPECT_EQ(check(),
              "The initrd at 0x1800000-0x2800000 lies where the kernel must be unpacked (0x1000000-0x1847000)");
    initrd(OUTPUT + INIT_SIZE, 0x1000000); // right after the run area
    EXPECT_EQ(check(), "");
    initrd(0x800000, 0x800000); // right before it
    EXPECT_EQ(check(), "");
    initrd(0x1200000, 0); // no initrd, whatever the address
    EXPECT_EQ(check(), "");
}

TEST_F(RunArea, CommandLineAndPageWhereTheKernelGoes)
{
    // The page lies at 0x7000, its command line at 0x8000 (22 bytes with the terminator).
    EXPECT_EQ(check(0x8000 + 21, 0x100),
              "The command line at 0x8000-0x8016 lies where the kernel must be unpacked (0x8015-0x8115)");
    EXPECT_EQ(check(0x8000 + 22, 0x100), "");
    EXPECT_EQ(check(0x7fff, 1), "The boot-parameter page at 0x7000-0x8000 lies where the kernel must be unpacked "
                                "(0x7fff-0x8000)");
    page()->hdr.cmd_line_ptr = 0;
    EXPECT_EQ(check(0x8000, 0x100), "");
}

TEST_F(RunArea, SetupDataWhereTheKernelGoes)
{
    // Two nodes above the kernel; the second is indirect and points into the kernel's range.
    constexpr uint64_t FIRST = 0x3000000, SECOND = 0x3001000, BLOCK = 0x1400000;
    setup_data first = {SECOND, 1, 8};
    fake_phys::write(FIRST, &first, sizeof first);
    setup_data second = {0, SETUP_INDIRECT, sizeof(setup_indirect)};
    fake_phys::write(SECOND, &second, sizeof second);
    setup_indirect block = {1, 0, 0x1000, BLOCK};
    fake_phys::write(SECOND + sizeof second, &block, sizeof block);
    page()->hdr.setup_data = FIRST;
    EXPECT_EQ(check(), "The setup_data block at 0x1400000-0x1401000 lies where the kernel must be unpacked "
                       "(0x1000000-0x1847000)");
    EXPECT_EQ(check(0x3000000 - 0x800000 + 0x10, NEEDED),
              "The setup_data node at 0x3000000-0x3000018 lies where the kernel must be unpacked "
              "(0x2800010-0x3000010)");
    EXPECT_EQ(check(0x4000000, NEEDED), "");
}

// SeaBIOS with -m 24M: RAM ends at 0x17e0000, below the end of the kernel at 16 MiB.
TEST_F(RunArea, TooLittleRam)
{
    ram({{0, 0x9fc00, E820_TYPE_RAM}, {0x100000, 0x16e0000, E820_TYPE_RAM}, {0x17e0000, 0x20000, E820_TYPE_RESERVED}});
    EXPECT_EQ(check(), "Not enough memory for the kernel: it needs 0x847000 bytes (8 MiB) of RAM at 0x1000000, RAM "
                       "there ends at 0x17e0000");
    EXPECT_EQ(check(OUTPUT, 0x7e0000), "");
    // No RAM at the place at all (-m 16M).
    ram({{0, 0x9fc00, E820_TYPE_RAM}, {0x100000, 0xee0000, E820_TYPE_RAM}});
    EXPECT_EQ(check(), "Not enough memory for the kernel: it needs 0x847000 bytes (8 MiB) of RAM at 0x1000000, RAM "
                       "there ends at 0x1000000");
}

TEST_F(RunArea, RamFromSeveralEntries)
{
    struct {
        std::initializer_list<boot_e820_entry> entries;
        bool fits;
    } rows[] = {
        // adjacent entries, listed out of order
        {{{0x1400000, 0x1000000, E820_TYPE_RAM}, {0x100000, 0x1300000, E820_TYPE_RAM}}, true},
        // overlapping entries
        {{{0x100000, 0x1000000, E820_TYPE_RAM}, {0xf00000, 0x1000000, E820_TYPE_RAM}}, true},
        // a one-page hole
        {{{0x100000, 0x1300000, E820_TYPE_RAM}, {0x1401000, 0x1000000, E820_TYPE_RAM}}, false},
        // reserved in the middle
        {{{0x100000, 0x1300000, E820_TYPE_RAM},
          {0x1400000, 0x1000, E820_TYPE_RESERVED},
          {0x1401000, 0x1000000, E820_TYPE_RAM}},
         false},
        // an entry that runs to the top of the address space
        {{{0x100000, ~0ull - 0x100000, E820_TYPE_RAM}}, true},
    };
    for (auto& r : rows) {
        ram(r.entries);
        EXPECT_EQ(check() == "", r.fits) << check();
    }
}

// Without an e820 table (or with one the page cannot hold) nothing is known about the RAM.
TEST_F(RunArea, NoTableNoRamCheck)
{
    page()->e820_entries = 0;
    EXPECT_EQ(check(), "");
    page()->e820_entries = E820_MAX_ENTRIES_ZEROPAGE + 1;
    EXPECT_EQ(check(), "");
}

// Every kind of loader range just below the run area, over its first byte, over its last byte, just
// above it; the run area is the bundled kernel's [16 MiB, 16 MiB + init_size).
TEST_F(RunArea, EachRangeAtTheEdges)
{
    constexpr uint64_t END = OUTPUT + INIT_SIZE, NODE_LEN = 0x100 - 16, BLOCK_LEN = 0x1000;
    enum kind { initrd_range, cmdline_range, page_range, node_range, block_range };
    const char* names[] = {"initrd", "command line", "boot-parameter page", "setup_data node", "setup_data block"};
    struct {
        uint64_t start; // of a range 0x100 bytes long (the page: 4 KiB; the block: 4 KiB)
        bool stops;
    } places[] = {{OUTPUT - 0x100, false}, {OUTPUT - 0xff, true}, {END - 1, true}, {END, false}};
    for (kind k : {initrd_range, cmdline_range, page_range, node_range, block_range}) {
        for (const auto& p : places) {
            SetUp();
            uint64_t start = p.start, size = 0x100;
            switch (k) {
            case initrd_range:
                initrd(start, size);
                break;
            case cmdline_range: {
                const std::string line(size - 1, 'x');
                fake_phys::write(start, line.c_str(), size);
                page()->hdr.cmd_line_ptr = uint32_t(start);
                break;
            }
            case page_range: {
                size = sizeof(boot_params);
                start = p.start == OUTPUT - 0x100  ? OUTPUT - size
                        : p.start == OUTPUT - 0xff ? OUTPUT - size + 1
                                                   : start;
                memcpy(phys_ptr<boot_params>(start), page(), sizeof(boot_params));
                boot_params* moved = phys_ptr<boot_params>(start);
                fake_phys::fill(PAGE, 0, sizeof(boot_params));
                active_boot_params = moved;
                serial.transmitted.clear();
                const bool halted = fake_cpu::runs_to_halt([&] { check_run_area(*moved, OUTPUT, INIT_SIZE); });
                EXPECT_EQ(p.stops, halted) << names[k] << std::hex << " at 0x" << start;
                if (halted) {
                    EXPECT_NE(serial.transmitted.find(names[k]), std::string::npos) << serial.transmitted;
                }
                continue;
            }
            case node_range: {
                setup_data node = {0, 1, uint32_t(NODE_LEN)};
                fake_phys::write(start, &node, sizeof node);
                page()->hdr.setup_data = start;
                break;
            }
            case block_range: {
                size = BLOCK_LEN;
                start = p.start == OUTPUT - 0x100  ? OUTPUT - size
                        : p.start == OUTPUT - 0xff ? OUTPUT - size + 1
                                                   : start;
                constexpr uint64_t NODE = 0x3000000;
                setup_data node = {0, SETUP_INDIRECT, sizeof(setup_indirect)};
                fake_phys::write(NODE, &node, sizeof node);
                setup_indirect record = {1, 0, size, start};
                fake_phys::write(NODE + sizeof node, &record, sizeof record);
                page()->hdr.setup_data = NODE;
                break;
            }
            }
            const std::string result = check();
            if (!p.stops) {
                EXPECT_EQ(result, "") << names[k] << std::hex << " at 0x" << start;
                continue;
            }
            char want[200];
            snprintf(want, sizeof want,
                     "The %s at 0x%llx-0x%llx lies where the kernel must be unpacked (0x1000000-0x1847000)", names[k],
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + size));
            EXPECT_EQ(result, want);
        }
    }
}

// The whole command line counts, not only the part the placement reads.
TEST_F(RunArea, LongCommandLineReachesTheArea)
{
    const std::string line(0x3000, 'y');
    fake_phys::write(OUTPUT - 0x2000, line.c_str(), line.size() + 1);
    page()->hdr.cmd_line_ptr = uint32_t(OUTPUT - 0x2000);
    EXPECT_EQ(check(), "The command line at 0xffe000-0x1001001 lies where the kernel must be unpacked "
                       "(0x1000000-0x1847000)");
}

// Gaps in the RAM map: the area must be RAM from its first to its last byte.
TEST_F(RunArea, RamGaps)
{
    struct {
        std::initializer_list<boot_e820_entry> entries;
        const char* message;
    } rows[] = {
        {{{0x100000, OUTPUT + INIT_SIZE - 0x100000, E820_TYPE_RAM}}, ""},
        {{{0x100000, OUTPUT + INIT_SIZE - 0x100000 - 1, E820_TYPE_RAM}},
         "Not enough memory for the kernel: it needs 0x847000 bytes (8 MiB) of RAM at 0x1000000, RAM there ends at "
         "0x1846fff"},
        // a hole of one page in the moved image's part
        {{{0x100000, 0x1700000, E820_TYPE_RAM}, {0x1801000, 0x1000000, E820_TYPE_RAM}},
         "Not enough memory for the kernel: it needs 0x847000 bytes (8 MiB) of RAM at 0x1000000, RAM there ends at "
         "0x1800000"},
        // reserved, not RAM, at the start
        {{{0x100000, 0xf00000, E820_TYPE_RAM}, {OUTPUT, 0x1000000, E820_TYPE_RESERVED}},
         "Not enough memory for the kernel: it needs 0x847000 bytes (8 MiB) of RAM at 0x1000000, RAM there ends at "
         "0x1000000"},
    };
    for (const auto& r : rows) {
        ram(r.entries);
        EXPECT_EQ(check(), r.message);
    }
}

// Before the identity map exists only what the loaded tables map is read: a node past them ends
// the walk in silence and is neither read nor reported; the nodes before it still count.
TEST_F(RunArea, NodesOutsideTheLoadedTablesAreNotRead)
{
    constexpr uint64_t TABLES = 0x20000000, FIRST = 0x3000000, UNMAPPED = 0xc0000000;
    write_entry_page_tables(TABLES);
    // Map only the first 3 GiB.
    for (unsigned j = 3 * 512; j < 2048; j++)
        phys_ptr<uint64_t>(TABLES + 0x2000)[j] = 0;
    fake_cpu::cpu().cr3 = TABLES;
    setup_data first = {UNMAPPED, 1, 8};
    fake_phys::write(FIRST, &first, sizeof first);
    fake_phys::protect(UNMAPPED, 0x1000); // a read there fails the test
    page()->hdr.setup_data = FIRST;
    EXPECT_EQ(check(OUTPUT, INIT_SIZE, setup_data_reach::mapped_now), "");
    EXPECT_EQ(
        check(FIRST - 0x10, INIT_SIZE, setup_data_reach::mapped_now),
        "The setup_data node at 0x3000000-0x3000018 lies where the kernel must be unpacked (0x2fffff0-0x3846ff0)");
    fake_phys::unprotect(UNMAPPED, 0x1000);
}

} // namespace
} // namespace entry_test
