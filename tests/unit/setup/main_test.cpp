// The main sequence from the header copy to the jump, on the fake PC.
#include <algorithm>
#include <cstdio>

#include "tests/unit/setup/setup_fixture.h"

namespace {
constexpr uint16_t SEG = 0x9000;
constexpr uint32_t BASE = SEG * 16;

class SetupMain : public SetupTest {
protected:
    setup_header hdr{};
    void SetUp() override
    {
        SetupTest::SetUp();
        pc().ds = SEG;
        pc().esp = 0xf000;
        pc().bios_a20_works = true;
        fake_bios::set_cpu("AuthenticAMD", 0xf60, 0x07008171, 1u << 29);
        hdr.header = 0x53726448;
        hdr.version = 0x020f;
        hdr.code32_start = 0x100000;
        hdr.setup_move_size = 0x8000;
        hdr.loadflags = LOADED_HIGH | CAN_USE_HEAP;
        hdr.heap_end_ptr = 0x9000 - 0x200;
        hdr.vid_mode = 0xffff;
    }
    fake_bios::stop run_main()
    {
        fake_bios::poke(BASE + 0x1f1, &hdr, sizeof(hdr));
        return fake_bios::run(rm_setup_main);
    }
    void line(uint32_t at, const std::string& text)
    {
        fake_bios::poke_string(at, text);
        hdr.cmd_line_ptr = at;
    }
    std::vector<uint16_t> bios_functions()
    {
        std::vector<uint16_t> v;
        for (auto& c : pc().calls)
            if (c.intno == 0x15 || c.intno == 0x16)
                v.push_back(c.in.ax);
        return v;
    }
};

TEST_F(SetupMain, RunsToTheJumpWithItsOwnPage)
{
    line(0x20000, "quiet");
    pc().e820.push_back({{0, 0x9fc00, 1}, 1});
    pc().e820.push_back({{0x100000, 0x7ee0000, 1}, 0});
    pc().cursor_col = 5;
    pc().cursor_row = 7;
    fake_bios::poke(0x44a, "\x50\x00", 2);
    fake_bios::poke(0x485, "\x10\x00", 2);
    ASSERT_EQ(run_main(), fake_bios::stop::pm_jump);
    EXPECT_EQ(pc().pm_entry, 0x100000u);
    EXPECT_EQ(pc().pm_page, BASE + rm_near_offset(&rm_boot_params));
    EXPECT_EQ(std::memcmp(&rm_boot_params.hdr, &hdr, sizeof(hdr)), 0);
    EXPECT_EQ(rm_boot_params.e820_entries, 2);
    EXPECT_EQ(rm_boot_params.e820_table[1].size, 0x7ee0000u);
    EXPECT_EQ(rm_boot_params.screen_info.orig_x, 5);
    EXPECT_EQ(rm_boot_params.screen_info.orig_y, 7);
    EXPECT_EQ(rm_boot_params.screen_info.orig_video_cols, 80);
    EXPECT_EQ(rm_boot_params.screen_info.orig_video_lines, 25);
    EXPECT_EQ(rm_boot_params.screen_info.orig_video_mode, 3);
    EXPECT_EQ(rm_boot_params.screen_info.orig_video_points, 16);
    // long-mode notice, E820 (twice), E801, 88h, keyboard, typematic, IST (level 64 > 5), A20
    const std::vector<uint16_t> want = {0xec00, 0xe820, 0xe820, 0xe801, 0x0000 | 0x88 << 8,
                                        0x0200, 0x0305, 0xe980, 0x2401};
    auto got = bios_functions();
    got[4] &= 0xff00; // only AH matters for 88h
    got[5] &= 0xff00;
    EXPECT_EQ(got, want);
    EXPECT_EQ(pc().screen, "");
    EXPECT_EQ(rm_heap_end, 0x9000u);
}

struct old_protocol_case {
    uint32_t cmd_line_ptr;
    uint16_t cl_offset;
    uint32_t want;
};

TEST_F(SetupMain, OldCommandLineProtocol)
{
    const old_protocol_case cases[] = {
        {0, 0x4000, BASE + 0x4000},
        {0, 0x8000, 0x98000},
        {0x30000, 0x4000, 0x30000}, // the loader's pointer is never replaced
    };
    for (const auto& c : cases) {
        SetUp();
        hdr.cmd_line_ptr = c.cmd_line_ptr;
        fake_bios::poke(BASE + 0x20, "\x3f\xa3", 2);
        fake_bios::poke(BASE + 0x22, &c.cl_offset, 2);
        run_main();
        EXPECT_EQ(rm_boot_params.hdr.cmd_line_ptr, c.want) << std::hex << c.cl_offset;
    }
}

TEST_F(SetupMain, DebugBanner)
{
    const char* banner = "early console in setup code\r\n";
    struct {
        uint32_t at;
        const char* text;
        bool printed;
    } cases[] = {{0, nullptr, true},
                 {0x20000, "quiet debug", true},
                 {0x20000, "quiet debugx", false},
                 {0x100000, nullptr, true}};
    for (auto& c : cases) {
        SetUp();
        hdr.cmd_line_ptr = c.at;
        if (c.text)
            line(c.at, c.text);
        run_main();
        EXPECT_EQ(pc().screen.find(banner) == 0, c.printed) << c.at << " " << (c.text ? c.text : "");
    }
}

TEST_F(SetupMain, HeapEndsBelowTheStack)
{
    hdr.heap_end_ptr = 0xfe00 - 0x200;
    pc().esp = 0xa000;
    run_main();
    EXPECT_EQ(rm_heap_end, 0xa000u - 0x400);
}

TEST_F(SetupMain, NoHeapWithoutTheFlag)
{
    hdr.loadflags = LOADED_HIGH;
    line(0x20000, "quiet");
    EXPECT_EQ(run_main(), fake_bios::stop::pm_jump);
    EXPECT_EQ(pc().screen, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(rm_heap_end, RM_SEGMENT_END);
    EXPECT_EQ(rm_heap_next, RM_SEGMENT_END);
}

TEST_F(SetupMain, UnsuitableCpuStops)
{
    line(0x20000, "earlyprintk=serial,ttyS0,115200");
    fake_bios::set_cpu("GenuineIntel", 0x6f1, 0x07008171, 0);
    EXPECT_EQ(run_main(), fake_bios::stop::halted);
    const std::string want = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
                             "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
    EXPECT_EQ(pc().screen, want);
    EXPECT_EQ(pc().serial[0x3f8], want);
    EXPECT_TRUE(pc().e820_calls == 0);
}

// The memory the 32-bit entry works in, init_size bytes from 16 MiB here, must be RAM: by the E820
// map when the BIOS gave one, else by E801h (its blocks above 16 MiB count whatever lies below; an
// all-zero answer tells nothing), else by 88h; with none of them nothing is known. SeaBIOS with
// -m 24M answers E820 with RAM up to 0x17e0000 and E801h with 126 blocks above 16 MiB; with -m 16M
// E801h gives 0x3b80 KiB and no block above. The comparison is in bytes: one byte short stops.
struct memory_row {
    const char* what;
    uint64_t e820_ram_end; // 0: no E820 map; else RAM [1 MiB, this) with a reserved entry after it
    bool e801;             // E801h answers (carry clear) with ax, bx, cx, dx
    uint16_t ax, bx, cx, dx;
    bool ext88; // 88h answers (carry clear) with ext88_ax
    uint16_t ext88_ax;
    uint32_t init_size;
    const char* ram_ends; // the "RAM ends at" of the message, null when the program goes on
};

TEST_F(SetupMain, TooLittleMemoryStopsBeforeProtectedMode)
{
    // clang-format off
    const memory_row rows[] = {
        {"seabios 24M", 0x17e0000, true, 0x3c00, 0x7e, 0, 0, true, 0x3c00, 0x847000, "0x17e0000"},
        {"e801 only: 24M", 0, true, 0x3c00, 0x7e, 0, 0, false, 0, 0x847000, "0x17e0000"},
        {"e801 only: enough", 0, true, 0x3c00, 0x85, 0, 0, false, 0, 0x847000, nullptr},
        {"e801 only: exactly enough", 0, true, 0x3c00, 0x84, 0, 0, false, 0, 0x840000, nullptr},
        {"e801 only: one byte short", 0, true, 0x3c00, 0x84, 0, 0, false, 0, 0x840001, "0x1840000"},
        {"e801 only: RAM ends below 16M", 0, true, 0x3b80, 0, 0, 0, false, 0, 0x847000, "0x1000000"},
        {"e801 only: gap below 16M, enough above", 0, true, 0x3b80, 0x85, 0, 0, false, 0, 0x847000, nullptr},
        {"e801 only: gap below 16M, too little", 0, true, 0x3b80, 0x7e, 0, 0, false, 0, 0x847000, "0x17e0000"},
        {"e801 only: cx/dx stand for ax/bx", 0, true, 0, 0, 0x3c00, 0x7e, false, 0, 0x847000, "0x17e0000"},
        {"e801 only: cx/dx replace ax/bx", 0, true, 0x3c00, 0x85, 0x3b80, 0x7e, false, 0, 0x847000, "0x17e0000"},
        {"e801 out of range, no 88h", 0, true, 0x3c01, 0, 0, 0, false, 0, 0x847000, nullptr},
        {"nothing answers", 0, false, 0, 0, 0, 0, false, 0, 0x847000, nullptr},
        // E801h all zeros or under-reporting, with and without the E820 map.
        {"e801 zero, e820 1G", 0x40000000, true, 0, 0, 0, 0, true, 0xfc00, 0x847000, nullptr},
        {"e801 zero, no e820, no 88h", 0, true, 0, 0, 0, 0, false, 0, 0x847000, nullptr},
        {"e801 zero, no e820, 88h 63M", 0, true, 0, 0, 0, 0, true, 0xfc00, 0x847000, nullptr},
        {"e801 zero, no e820, 88h 16M", 0, true, 0, 0, 0, 0, true, 0x4000, 0x847000, "0x1100000"},
        {"e801 under-reports, e820 1G", 0x40000000, true, 0x3c00, 0x10, 0, 0, true, 0xfc00, 0x847000, nullptr},
        {"e801 under-reports, no e820", 0, true, 0x3c00, 0x10, 0, 0, true, 0xfc00, 0x847000, "0x1100000"},
        // The map decides when it answered, in bytes.
        {"e820 exactly enough", 0x1847000, true, 0x3c00, 0xffff, 0, 0, true, 0xfc00, 0x847000, nullptr},
        {"e820 one byte short", 0x1846fff, true, 0x3c00, 0xffff, 0, 0, true, 0xfc00, 0x847000, "0x1846fff"},
        {"e820 ends below 16M", 0xfe0000, true, 0x3c00, 0xffff, 0, 0, true, 0xfc00, 0x847000, "0x1000000"},
    };
    // clang-format on
    for (const auto& r : rows) {
        SetUp();
        if (r.e820_ram_end) {
            pc().e820.push_back({{0, 0x9fc00, E820_TYPE_RAM}, 1});
            pc().e820.push_back({{0x100000, r.e820_ram_end - 0x100000, E820_TYPE_RAM}, 2});
            pc().e820.push_back({{r.e820_ram_end, 0x20000, E820_TYPE_RESERVED}, 0});
        }
        pc().e801_supported = r.e801;
        pc().e801_ax = r.ax;
        pc().e801_bx = r.bx;
        pc().e801_cx = r.cx;
        pc().e801_dx = r.dx;
        pc().ext88_carry = !r.ext88;
        pc().ext88_ax = r.ext88_ax;
        hdr.init_size = r.init_size;
        line(0x20000, "quiet");
        EXPECT_EQ(run_main(), r.ram_ends ? fake_bios::stop::halted : fake_bios::stop::pm_jump) << r.what;
        char want[160] = "";
        if (r.ram_ends)
            std::snprintf(
                want, sizeof want,
                "\r\n\r\nNot enough memory: 0x%x bytes needed at 0x1000000, RAM ends at %s\r\n\r\n -- System halted",
                r.init_size, r.ram_ends);
        EXPECT_EQ(pc().screen, want) << r.what;
    }
}

// The check runs in real mode, before anything of the switch: a loader's initrd in the place stops
// with the BIOS console, and A20 is never asked for.
TEST_F(SetupMain, LoaderDataInThePlaceStopsBeforeTheSwitch)
{
    pc().e820.push_back({{0, 0x9fc00, E820_TYPE_RAM}, 1});
    pc().e820.push_back({{0x100000, 0x7ee0000, E820_TYPE_RAM}, 0});
    hdr.init_size = 0x847000;
    hdr.ramdisk_image = 0x1800000;
    hdr.ramdisk_size = 0x67e0000;
    line(0x20000, "earlyprintk=serial,ttyS0,115200");
    EXPECT_EQ(run_main(), fake_bios::stop::halted);
    const std::string want = "\r\n\r\nThe initrd at 0x1800000-0x7fe0000 lies where the kernel must be unpacked "
                             "(0x1000000-0x1847000)\r\n\r\n -- System halted";
    EXPECT_EQ(pc().screen, want);
    EXPECT_EQ(pc().serial[0x3f8], want);
    const std::vector<uint16_t> functions = bios_functions();
    EXPECT_EQ(std::count(functions.begin(), functions.end(), 0x2401), 0);
    EXPECT_EQ(pc().pm_entry, 0u);
}

TEST_F(SetupMain, HeapAllocationsAlignAndCount)
{
    rm_heap_end = 0x5100;
    EXPECT_TRUE(rm_heap_free(0x100));
    EXPECT_FALSE(rm_heap_free(0x101));
    rm_heap_next = 0x5001;
    EXPECT_EQ(rm_heap_alloc(2, 3, 2), rm_near_pointer(0x5002));
    EXPECT_EQ(rm_heap_next, 0x5008u);
    rm_heap_next = 0x5200;
    EXPECT_FALSE(rm_heap_free(0)); // overrun reads as no room (signed)
}

} // namespace
