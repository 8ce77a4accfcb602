// Video mode selection, the menu and the three cards against the fake PC's video BIOS.
#include <algorithm>

#include "tests/unit/setup/setup_fixture.h"

namespace {
using fake_bios::vbe_mode;

class SetupVideo : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        rm_heap_end = 0xc000;
        pc().video_mode = 3;
        poke16(0x44a, 80);
        pc().memory[0x484] = 24;
        poke16(0x485, 16);
    }
    static void poke16(uint32_t at, uint16_t v) { fake_bios::poke(at, &v, 2); }
    static uint16_t cell(int row, int col)
    {
        uint16_t v;
        std::memcpy(&v, &pc().memory[0xb8000 + (row * 80 + col) * 2], 2);
        return v;
    }
    void setup(uint16_t vid_mode, const std::string& keys = "")
    {
        rm_boot_params.hdr.vid_mode = vid_mode;
        pc().keys.assign(keys.begin(), keys.end());
        rm_video_setup();
    }
    const screen_info& si() { return rm_boot_params.screen_info; }
    void add_vbe()
    {
        pc().vbe_present = true;
        vbe_mode text;
        text.attributes = 0x0f; // supported, BIOS output, colour, text
        text.x = 132;
        text.y = 43;
        vbe_mode rgb565;
        rgb565.pitch = 2048;
        rgb565.x = 1024;
        rgb565.y = 768;
        rgb565.bpp = 16;
        rgb565.pages = 3;
        const uint8_t masks[8] = {5, 11, 6, 5, 5, 0, 0, 0};
        std::memcpy(rgb565.masks, masks, 8);
        rgb565.lfb = 0xfd000000;
        vbe_mode planar = rgb565;
        planar.planes = 4;
        planar.bpp = 4;
        planar.model = 3;
        vbe_mode palette = rgb565;
        palette.bpp = 8;
        palette.model = 4;
        palette.x = 640;
        palette.y = 480;
        vbe_mode high = rgb565;
        pc().vbe_modes = {{0x109, text}, {0x117, rgb565}, {0x102, planar}, {0x101, palette}, {0x217, high}};
    }
};

TEST_F(SetupVideo, NormalModeSetsBiosMode3AndKeepsTheNumber)
{
    setup(0xffff);
    EXPECT_EQ(pc().mode_sets, std::vector<uint8_t>{3});
    EXPECT_EQ(rm_boot_params.hdr.vid_mode, 0xffff);
    EXPECT_EQ(si().orig_video_cols, 80);
    EXPECT_EQ(si().orig_video_lines, 25);
    EXPECT_EQ(si().orig_video_isVGA, 1);
    EXPECT_EQ(si().orig_video_points, 16);
    EXPECT_EQ(si().orig_video_mode, 3);
}

TEST_F(SetupVideo, MonochromeStaysMonochrome)
{
    pc().video_mode = 7;
    setup(0xffff);
    EXPECT_EQ(pc().mode_sets, std::vector<uint8_t>{7});
    EXPECT_EQ(rm_video_segment, 0xb000);
}

TEST_F(SetupVideo, CurrentModeSetsNothingAndRestoresNothing)
{
    setup(0x0f04);
    EXPECT_TRUE(pc().mode_sets.empty());
    EXPECT_EQ(pc().set_cursor_col, 0xff);
    EXPECT_EQ(rm_boot_params.hdr.vid_mode, 0x0f04);
    EXPECT_EQ(si().orig_video_lines, 25);
}

TEST_F(SetupVideo, AskWithoutAKeyKeepsTheModeAfterThirtySeconds)
{
    setup(0xfffd);
    EXPECT_EQ(pc().screen, "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n");
    EXPECT_EQ(rm_boot_params.hdr.vid_mode, 0x0f04);
    EXPECT_TRUE(pc().mode_sets.empty());
    EXPECT_GE(pc().rtc_reads, 30u * 4);
}

TEST_F(SetupVideo, MenuListsAndSelectsByPosition)
{
    pc().cursor_row = 3;
    setup(0xfffd, "x\r1\r");
    const std::string want = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
                             "\a"
                             "Mode: Resolution:  Type: \r\n"
                             "0 F00   80x25      VGA   \r\n"
                             "1 F01   80x50      VGA   \r\n"
                             "2 F02   80x43      VGA   \r\n"
                             "3 F03   80x28      VGA   \r\n"
                             "4 F05   80x30      VGA   \r\n"
                             "5 F06   80x34      VGA   \r\n"
                             "6 F07   80x60      VGA   \r\n"
                             "Enter a video mode or \"scan\" to scan for additional modes: 1\r\n";
    EXPECT_EQ(pc().screen, want);
    EXPECT_EQ(rm_boot_params.hdr.vid_mode, 1); // stored as entered
    EXPECT_EQ(si().orig_video_lines, 50);      // 8x8 font
    EXPECT_EQ(si().orig_video_points, 8);
}

struct typed_case {
    const char* keys;
    uint16_t stored;
    uint8_t lines;
};

TEST_F(SetupVideo, MenuNumbersAndCodes)
{
    const typed_case cases[] = {
        {"\rf00\r", 0x0f00, 25},    // by number
        {"\r1950\r", 0x1950, 25},   // by rows/columns code
        {"\r3\r", 3, 28},           // 8x14 font
        {"\r\r", 0x0f04, 25},       // nothing typed: current mode
        {"\rf0x\b1\r", 0x0f01, 50}, // backspace forgets the last character
        {"\r0f013\r", 0x0f01, 50},  // a fifth character is ignored
    };
    for (const auto& c : cases) {
        SetUp();
        setup(0xfffd, c.keys);
        EXPECT_EQ(rm_boot_params.hdr.vid_mode, c.stored) << c.keys;
        EXPECT_EQ(si().orig_video_lines, c.lines) << c.keys;
    }
}

TEST_F(SetupVideo, UndefinedNumberReportsAndAsks)
{
    setup(0x0234, " "); // a VESA extra number without VBE
    EXPECT_EQ(pc().screen.rfind("Undefined video mode number: 234\r\n", 0), 0u) << pc().screen;
    EXPECT_EQ(rm_boot_params.hdr.vid_mode, 0x0f04);
}

TEST_F(SetupVideo, ScreenIsRestoredAcrossTheModeChange)
{
    for (int r = 0; r < 25; r++)
        for (int c = 0; c < 80; c++)
            poke16(0xb8000 + (r * 80 + c) * 2, static_cast<uint16_t>(0x1700 + r));
    pc().cursor_col = 79;
    pc().cursor_row = 24;
    setup(0x0f01); // 80x50
    EXPECT_EQ(si().orig_video_lines, 50);
    EXPECT_EQ(cell(0, 0), 0x1700);
    EXPECT_EQ(cell(24, 79), 0x1718);
    EXPECT_EQ(cell(25, 0), 0x0720);
    EXPECT_EQ(cell(49, 79), 0x0720);
    EXPECT_EQ(pc().set_cursor_col, 79);
    EXPECT_EQ(pc().set_cursor_row, 24);
}

TEST_F(SetupVideo, NoHeapNoSavedScreen)
{
    rm_heap_end = RM_SEGMENT_END;
    setup(0x0f01);
    EXPECT_EQ(rm_saved_screen.data, nullptr);
    EXPECT_EQ(pc().set_cursor_col, 0xff);
}

TEST_F(SetupVideo, CursorFlags)
{
    pc().cursor_start = 0x20; // cursor off
    setup(0x0f04);
    EXPECT_EQ(si().flags & 1, 1);
}

TEST_F(SetupVideo, AdapterKinds)
{
    struct {
        uint8_t adapter;
        const char* name;
        int modes;
    } cases[] = {{0, "CGA/MDA/HGC", 1}, {1, "EGA", 2}, {2, "VGA", 7}};
    for (auto& c : cases) {
        SetUp();
        pc().adapter = c.adapter;
        setup(0x0f04);
        EXPECT_STREQ(rm_video_cards[0].name, c.name);
        EXPECT_EQ(rm_video_cards[0].nmodes, c.modes);
        EXPECT_EQ(si().orig_video_isVGA, c.adapter == 2 ? 1 : 0);
    }
}

TEST_F(SetupVideo, VesaModesCollectedFromTheirOwnBlock)
{
    add_vbe();
    setup(0x0f04);
    ASSERT_EQ(rm_video_cards[1].nmodes, 3);
    const rm_video_mode_entry* m = rm_video_cards[1].modes;
    EXPECT_EQ(m[0].mode, 0x309);
    EXPECT_EQ(m[0].x, 132);
    EXPECT_EQ(m[0].depth, 0);
    EXPECT_EQ(m[1].mode, 0x317);
    EXPECT_EQ(m[1].y, 768);
    EXPECT_EQ(m[1].depth, 16);
    EXPECT_EQ(m[2].mode, 0x301); // planar 0x102 skipped; 0x217 is above 0x1ff
    EXPECT_EQ(pc().vbe_mode_info_calls, 4);
}

TEST_F(SetupVideo, VesaModeListWithoutEndMarkerEndsWithItsBuffer)
{
    // Every listed mode is skipped (above 0x1ff, or refused by 4F01h), so no full heap ends the walk.
    struct {
        bool in_block;
        uint16_t number;
        int info_calls;
    } cases[] = {{true, 0x150, (256 - 0x22) / 2}, {true, 0x0200, 0}, {false, 0x0200, 0}, {false, 0x0150, 0x7f80}};
    for (const auto& c : cases) {
        SetUp();
        pc().vbe_present = true;
        pc().vbe_list_in_block = c.in_block;
        pc().vbe_list_end_marker = false;
        pc().vbe_list_extra.assign(c.in_block ? 200 : 0x8000 - 0x80, c.number);
        setup(0x0f04);
        EXPECT_EQ(rm_video_cards[1].nmodes, 0) << c.in_block << " " << c.number;
        EXPECT_EQ(pc().vbe_mode_info_calls, c.info_calls) << c.in_block << " " << c.number;
    }
}

TEST_F(SetupVideo, VesaGraphicsModeDescribesTheFramebuffer)
{
    add_vbe();
    pc().vbe_pm_interface = true;
    setup(0x0317);
    EXPECT_EQ(pc().vbe_mode_set, 0x4117);
    EXPECT_EQ(si().orig_video_isVGA, 0x23);
    EXPECT_EQ(si().lfb_width, 1024);
    EXPECT_EQ(si().lfb_height, 768);
    EXPECT_EQ(si().lfb_depth, 16);
    EXPECT_EQ(si().lfb_linelength, 2048);
    EXPECT_EQ(si().lfb_base, 0xfd000000u);
    EXPECT_EQ(si().lfb_size, 256u);
    EXPECT_EQ(si().pages, 3);
    EXPECT_EQ(si().vesa_attributes, 0x9b);
    EXPECT_EQ(si().red_size, 5);
    EXPECT_EQ(si().red_pos, 11);
    EXPECT_EQ(si().green_size, 6);
    EXPECT_EQ(si().green_pos, 5);
    EXPECT_EQ(si().blue_size, 5);
    EXPECT_EQ(si().vesapm_seg, 0xc000);
    EXPECT_EQ(si().vesapm_off, 0x1234);
    EXPECT_EQ(rm_graphics_active, 1);
    EXPECT_EQ(pc().set_cursor_col, 0xff); // no text screen to restore
}

TEST_F(SetupVideo, PaletteModeDacWidth)
{
    struct {
        uint32_t caps;
        bool switchable;
        uint8_t size;
    } cases[] = {{0, true, 6}, {1, true, 8}, {1, false, 6}};
    for (auto& c : cases) {
        SetUp();
        add_vbe();
        pc().vbe_capabilities = c.caps;
        pc().vbe_dac_switchable = c.switchable;
        setup(0x0301);
        EXPECT_EQ(si().red_size, c.size);
        EXPECT_EQ(si().green_size, c.size);
        EXPECT_EQ(si().blue_size, c.size);
        EXPECT_EQ(si().rsvd_size, c.size);
        EXPECT_EQ(si().red_pos, 0);
        EXPECT_EQ(si().green_pos, 0);
    }
}

TEST_F(SetupVideo, OldVbeGivesNoModes)
{
    add_vbe();
    pc().vbe_version = 0x0101;
    setup(0x0f04);
    EXPECT_EQ(rm_video_cards[1].nmodes, 0);
}

TEST_F(SetupVideo, BiosScanSkipsGraphicsModesAndRestores)
{
    pc().bios_modes[0x54] = {132, 43, false};
    pc().bios_modes[0x55] = {132, 25, false};
    pc().bios_modes[0x13] = {40, 25, true};
    pc().bios_modes[0x6a] = {100, 37, true};
    setup(0xfffd, "\rscan\r\r");
    ASSERT_EQ(rm_video_cards[2].nmodes, 2);
    EXPECT_EQ(rm_video_cards[2].modes[0].mode, 0x154);
    EXPECT_EQ(rm_video_cards[2].modes[0].x, 132);
    EXPECT_EQ(rm_video_cards[2].modes[0].y, 43);
    EXPECT_EQ(rm_video_cards[2].modes[1].mode, 0x155);
    EXPECT_EQ(pc().video_mode, 3); // the starting mode again
    EXPECT_NE(pc().screen.find("scan\r\n"), std::string::npos);
}

// Mend: an entry with only one of width and height known is neither shown nor counted.
TEST_F(SetupVideo, PositionsCountOnlyShownEntries)
{
    pc().vbe_present = true;
    vbe_mode no_height;
    no_height.attributes = 0x0f;
    no_height.x = 100;
    no_height.y = 0;
    vbe_mode text = no_height;
    text.y = 40;
    pc().vbe_modes = {{0x110, no_height}, {0x111, text}};
    setup(0xfffd, "\r7\r");
    EXPECT_EQ(pc().screen.find("7 311  100x40"), pc().screen.find("Mode:") + 27 + 7 * 27);
    EXPECT_EQ(pc().vbe_mode_set, 0x111);
}

TEST_F(SetupVideo, ManyModesThreePerLine)
{
    pc().vbe_present = true;
    for (uint16_t i = 0; i < 14; i++) {
        vbe_mode text;
        text.attributes = 0x0f;
        text.x = 80;
        text.y = static_cast<uint16_t>(60 + i);
        pc().vbe_modes.push_back({static_cast<uint16_t>(0x120 + i), text});
    }
    setup(0xfffd, "\r\r");
    EXPECT_NE(pc().screen.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"),
              std::string::npos);
    EXPECT_NE(pc().screen.find("0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"),
              std::string::npos);
}

TEST_F(SetupVideo, VerticalRecalculation)
{
    setup(0x8f01);
    EXPECT_EQ(pc().crtc[0x12], (50 * 8 - 1) & 0xff);
    EXPECT_EQ(pc().crtc[0x07] & 0x42, (((50 * 8 - 1) >> 7) & 0x02) | (((50 * 8 - 1) >> 3) & 0x40));
}

} // namespace
