// The main sequence from the header copy to the jump, on the fake PC.
#include <algorithm>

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

// SeaBIOS with -m 24M answers E801h with 15 MiB and 126 blocks of 64 KiB above 16 MiB, with -m 16M
// with 0x3b80 KiB and no block above 16 MiB: the image's working area of init_size bytes from 16 MiB
// does not fit, and the program stops before the jump (the 32-bit entry would write its page tables
// where there is no memory). The blocks above 16 MiB count whatever lies below.
TEST_F(SetupMain, TooLittleMemoryStopsBeforeProtectedMode)
{
    struct {
        bool supported;
        uint16_t ax, bx, cx, dx;
        uint32_t init_size;
        bool stops;
    } rows[] = {
        {true, 0x3c00, 0x7e, 0, 0, 0x847000, true},
        {true, 0x3c00, 0x85, 0, 0, 0x847000, false}, // 0x850000 bytes above 16 MiB
        {true, 0x3c00, 0x84, 0, 0, 0x840000, false}, // exactly enough
        {true, 0x3c00, 0x84, 0, 0, 0x840400, true},  // 1 KiB more than there is
        {true, 0x3b80, 0, 0, 0, 0x847000, true},     // RAM ends below 16 MiB
        {true, 0x3b80, 0x85, 0, 0, 0x847000, false}, // a gap below 16 MiB, enough above it
        {true, 0x3b80, 0x7e, 0, 0, 0x847000, true},  // a gap below 16 MiB, too little above it
        {true, 0, 0, 0x3c00, 0x7e, 0x847000, true},  // CX and DX stand for AX and BX
        {true, 0x3c00, 0x85, 0x3b80, 0x7e, 0x847000, true},
        {true, 0x3c01, 0, 0, 0, 0x847000, false},  // out of range: nothing known
        {false, 0x3b80, 0, 0, 0, 0x847000, false}, // no answer: nothing known
    };
    for (const auto& r : rows) {
        SetUp();
        pc().e801_supported = r.supported;
        pc().e801_ax = r.ax;
        pc().e801_bx = r.bx;
        pc().e801_cx = r.cx;
        pc().e801_dx = r.dx;
        hdr.init_size = r.init_size;
        line(0x20000, "quiet");
        EXPECT_EQ(run_main(), r.stops ? fake_bios::stop::halted : fake_bios::stop::pm_jump)
            << std::hex << r.ax << " " << r.bx << " " << r.cx << " " << r.dx;
        const std::string want = "\r\n\r\nNot enough memory: 0x847000 bytes needed at 16 MiB\r\n\r\n -- System halted";
        if (r.stops && r.init_size == 0x847000) {
            EXPECT_EQ(pc().screen, want);
        }
    }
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
