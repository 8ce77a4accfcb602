// Video mode selection: the special numbers, the search over the cards' lists, saving and
// restoring the text screen, and the text-mode parameters for the kernel.
#include "image/setup/rm_video.h"

namespace {
constexpr uint16_t BDA_COLUMNS = 0x44a;
constexpr uint16_t BDA_ROWS_MINUS_ONE = 0x484;
constexpr uint16_t BDA_CHAR_HEIGHT = 0x485;
} // namespace

uint8_t rm_video_cards_probed[2];
// Initialised data, like the heap bounds: the program runs once from its loaded sectors, and its
// offsets are fixed at link time.
rm_video_card rm_video_cards[RM_VIDEO_CARDS] = {
    {"VGA", rm_vga_set_mode, rm_vga_detect, nullptr, 0, 0, 0, 0},
    {"VESA", rm_vesa_set_mode, rm_vesa_collect_modes, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", rm_bios_set_mode, rm_bios_scan_modes, nullptr, 0, 1, 0x100, 0x80},
};
uint16_t rm_video_segment;
uint8_t rm_graphics_active;
uint8_t rm_screen_lost;
int32_t rm_force_x, rm_force_y;
uint8_t rm_video_adapter;
rm_saved_screen_state rm_saved_screen;

void rm_store_cursor()
{
    rm_bios_regs out;
    rm_bios_ax(0x10, 0x0300, 0, &out);
    screen_info& si = rm_boot_params.screen_info;
    si.orig_x = out.dl;
    si.orig_y = out.dh;
    if ((out.ch & 0x20) || (out.cl & 0x1f) < (out.ch & 0x1f))
        si.flags |= 1;
}

void rm_store_text_mode()
{
    rm_store_cursor();
    rm_bios_regs out;
    rm_bios_ax(0x10, 0x0f00, 0, &out);
    screen_info& si = rm_boot_params.screen_info;
    si.orig_video_mode = out.al & 0x7f;
    si.orig_video_page = out.bh;
    rm_video_segment = si.orig_video_mode == 7 ? 0xb000 : 0xb800;
    si.orig_video_points = rm_far_read16(0, BDA_CHAR_HEIGHT);
    uint32_t cols = rm_far_read16(0, BDA_COLUMNS);
    uint32_t rows = rm_video_adapter == ADAPTER_CGA ? 25 : rm_far_read8(0, BDA_ROWS_MINUS_ONE) + 1u;
    if (rm_force_x)
        cols = static_cast<uint32_t>(rm_force_x);
    if (rm_force_y)
        rows = static_cast<uint32_t>(rm_force_y);
    si.orig_video_cols = static_cast<uint8_t>(cols);
    si.orig_video_lines = static_cast<uint8_t>(rows);
}

void rm_probe_video_cards(int unsafe)
{
    if (rm_video_cards_probed[unsafe])
        return;
    rm_video_cards_probed[unsafe] = 1;
    for (auto& card : rm_video_cards)
        if (card.unsafe == unsafe)
            card.nmodes = card.probe ? card.probe() : 0;
}

int rm_mode_listed(uint16_t mode)
{
    for (const auto& card : rm_video_cards)
        for (int i = 0; i < card.nmodes; i++)
            if (card.modes[i].mode == mode)
                return 1;
    return 0;
}

namespace {
// One rule for the menu and the search: an entry is shown, and has a position, when both its
// width and its height are known.
bool rm_mode_visible(const rm_video_mode_entry& e) { return e.x && e.y; }

void rm_vertical_recalc()
{
    const uint32_t height = rm_far_read8(0, BDA_CHAR_HEIGHT);
    const uint32_t rows = rm_force_y ? static_cast<uint32_t>(rm_force_y) : rm_far_read8(0, BDA_ROWS_MINUS_ONE) + 1u;
    const uint32_t end = rows * height - 1;
    const uint16_t crtc = rm_vga_crtc_port();
    rm_vga_index_write(static_cast<uint8_t>(rm_vga_index_read(crtc, 0x11) & 0x7f), crtc, 0x11);
    rm_vga_index_write(static_cast<uint8_t>(end), crtc, 0x12);
    const uint8_t overflow =
        static_cast<uint8_t>((rm_vga_index_read(crtc, 0x07) & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40));
    rm_vga_index_write(overflow, crtc, 0x07);
}

int rm_set_listed_or_extra(uint16_t k)
{
    int position = 0;
    for (auto& card : rm_video_cards) {
        for (int i = 0; i < card.nmodes; i++) {
            const rm_video_mode_entry& e = card.modes[i];
            const bool visible = rm_mode_visible(e);
            if ((visible && position == k) || e.mode == k || ((e.y << 8) + e.x) == k)
                return card.set_mode(&e);
            if (visible)
                position++;
        }
    }
    for (auto& card : rm_video_cards) {
        if (k >= card.xmode_first && k < card.xmode_first + card.xmode_n) {
            const rm_video_mode_entry extra = {k, 0, 0, 0};
            return card.set_mode(&extra);
        }
    }
    return -1;
}

void rm_save_screen()
{
    const screen_info& si = rm_boot_params.screen_info;
    rm_saved_screen = {si.orig_video_cols, si.orig_video_lines, si.orig_x, si.orig_y, nullptr};
    const uint32_t cells = static_cast<uint32_t>(rm_saved_screen.x * rm_saved_screen.y);
    if (!rm_heap_free(cells * 2 + 512))
        return;
    rm_saved_screen.data = static_cast<uint16_t*>(rm_heap_alloc(2, cells, 2));
    rm_copy_from_segment(rm_saved_screen.data, rm_video_segment, 0, cells * 2);
}

void rm_restore_screen()
{
    if (!rm_screen_lost || rm_graphics_active || !rm_saved_screen.data)
        return;
    const screen_info& si = rm_boot_params.screen_info;
    const int xs = si.orig_video_cols, ys = si.orig_video_lines;
    const uint16_t* src = rm_saved_screen.data;
    uint16_t dst = 0;
    for (int row = 0; row < ys; row++) {
        int left = xs;
        if (row < rm_saved_screen.y) {
            const int n = rm_saved_screen.x < xs ? rm_saved_screen.x : xs;
            rm_copy_to_segment(rm_video_segment, dst, src, static_cast<size_t>(n) * 2);
            dst = static_cast<uint16_t>(dst + n * 2);
            src += rm_saved_screen.x;
            left = xs >= rm_saved_screen.x ? xs - rm_saved_screen.x : 0;
        }
        for (; left > 0; left--, dst = static_cast<uint16_t>(dst + 2))
            rm_far_write16(rm_video_segment, dst, 0x0720);
    }
    if (rm_saved_screen.curx >= xs)
        rm_saved_screen.curx = xs - 1;
    if (rm_saved_screen.cury >= ys)
        rm_saved_screen.cury = ys - 1;
    rm_bios_regs in;
    rm_init_regs(&in);
    in.ah = 0x02;
    in.bh = 0;
    in.dh = static_cast<uint8_t>(rm_saved_screen.cury);
    in.dl = static_cast<uint8_t>(rm_saved_screen.curx);
    rm_bios_call(0x10, &in, nullptr);
    rm_store_cursor();
}
} // namespace

int rm_set_video_mode(uint16_t mode)
{
    if (mode == VIDEO_CURRENT_MODE)
        return 0;
    if (mode == VIDEO_NORMAL)
        mode = VIDEO_80x25;
    else if (mode == VIDEO_EXTENDED)
        mode = VIDEO_8POINT;
    const int result = rm_set_listed_or_extra(static_cast<uint16_t>(mode & ~VIDEO_RECALC));
    if (result)
        return result;
    if (mode & VIDEO_RECALC)
        rm_vertical_recalc();
    return 0;
}

void rm_video_setup()
{
    uint16_t mode = rm_boot_params.hdr.vid_mode;
    rm_heap_next = RM_SEGMENT_END;
    if (!rm_graphics_active)
        rm_store_text_mode();
    rm_save_screen();
    rm_probe_video_cards(0);
    for (;;) {
        if (mode == VIDEO_ASK)
            mode = rm_mode_menu();
        if (!rm_set_video_mode(mode))
            break;
        rm_printf("Undefined video mode number: %x\n", mode);
        mode = VIDEO_ASK;
    }
    rm_boot_params.hdr.vid_mode = mode;
    if (!rm_graphics_active)
        rm_store_text_mode();
    rm_restore_screen();
}
