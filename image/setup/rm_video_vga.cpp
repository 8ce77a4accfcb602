// The VGA card: adapter detection, its fixed text modes, and the register programming of the
// extra line counts.
#include "image/setup/rm_video.h"

namespace {
constexpr rm_video_mode_entry cga_modes[] = {{VIDEO_80x25, 80, 25, 0}};
// Number 0x0f01 means an 8-line font on either adapter: 350 scan lines give 43 rows on EGA, 400
// give 50 on VGA.
constexpr rm_video_mode_entry ega_modes[] = {{VIDEO_80x25, 80, 25, 0}, {0x0f01, 80, 43, 0}};
constexpr rm_video_mode_entry vga_modes[] = {
    {VIDEO_80x25, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0},      {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

void rm_int10(uint16_t ax, uint8_t bl = 0, uint16_t cx = 0)
{
    rm_bios_regs in;
    rm_init_regs(&in);
    in.ax = ax;
    in.bl = bl;
    in.cx = cx;
    rm_bios_call(0x10, &in, nullptr);
}

void rm_vga_font_8x8()
{
    rm_int10(0x1112, 0);
    rm_int10(0x1200, 0x20);
    rm_int10(0x1201, 0x34);
    rm_int10(0x0100, 0, 0x0607);
}

void rm_vga_font_8x14()
{
    rm_int10(0x1111, 0);
    rm_int10(0x1201, 0x34);
    rm_int10(0x0100, 0, 0x0b0c);
}

void rm_vga_480_lines()
{
    const uint16_t crtc = rm_vga_crtc_port();
    rm_vga_index_write(0x0c, crtc, 0x11);
    rm_vga_index_write(0x0b, crtc, 0x06);
    rm_vga_index_write(0x3e, crtc, 0x07);
    rm_vga_index_write(0xea, crtc, 0x10);
    rm_vga_index_write(0xdf, crtc, 0x12);
    rm_vga_index_write(0xe7, crtc, 0x15);
    rm_vga_index_write(0x04, crtc, 0x16);
    const uint8_t misc = rm_inb(0x3cc);
    rm_outb(static_cast<uint8_t>((misc & 0x0d) | 0xe2), 0x3c2);
}

void rm_vga_vertical_end(int lines)
{
    const uint16_t crtc = rm_vga_crtc_port();
    rm_vga_index_write(0x3e, crtc, 0x07);
    rm_vga_index_write(static_cast<uint8_t>(lines - 1), crtc, 0x12);
}
} // namespace

uint8_t rm_vga_index_read(uint16_t port, uint8_t index)
{
    rm_outb(index, port);
    return rm_inb(static_cast<uint16_t>(port + 1));
}

void rm_vga_index_write(uint8_t value, uint16_t port, uint8_t index)
{
    rm_port_ops.out16(static_cast<uint16_t>(value << 8 | index), port);
}

uint16_t rm_vga_crtc_port() { return (rm_inb(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

int rm_vga_detect()
{
    rm_bios_regs in, out;
    rm_init_regs(&in);
    in.ax = 0x1200;
    in.bl = 0x10;
    rm_bios_call(0x10, &in, &out);
    rm_boot_params.screen_info.orig_video_ega_bx = out.bx;
    rm_video_card& card = rm_video_cards[0];
    if (out.bl == 0x10) {
        rm_video_adapter = ADAPTER_CGA;
        card.name = "CGA/MDA/HGC";
        card.modes = cga_modes;
        return sizeof(cga_modes) / sizeof(cga_modes[0]);
    }
    in.ax = 0x1a00;
    rm_bios_call(0x10, &in, &out);
    if (out.al == 0x1a) {
        rm_video_adapter = ADAPTER_VGA;
        rm_boot_params.screen_info.orig_video_isVGA = 1;
        card.name = "VGA";
        card.modes = vga_modes;
        return sizeof(vga_modes) / sizeof(vga_modes[0]);
    }
    rm_video_adapter = ADAPTER_EGA;
    card.name = "EGA";
    card.modes = ega_modes;
    return sizeof(ega_modes) / sizeof(ega_modes[0]);
}

int rm_vga_set_mode(const rm_video_mode_entry* mode)
{
    rm_bios_regs out;
    rm_bios_ax(0x10, 0x0f00, 0, &out);
    rm_int10((out.al & 0x7f) == 7 ? 0x0007 : 0x0003);
    rm_screen_lost = 1;
    rm_force_x = mode->x;
    rm_force_y = mode->y;
    switch (mode->mode) {
    case 0x0f01:
        rm_vga_font_8x8();
        break;
    case 0x0f02:
        rm_int10(0x1201, 0x30); // 350 scan lines
        rm_int10(0x0003);
        rm_vga_font_8x8();
        break;
    case 0x0f03:
        rm_vga_font_8x14();
        break;
    case 0x0f05:
        rm_vga_480_lines();
        rm_vga_vertical_end(480);
        break;
    case 0x0f06:
        rm_vga_480_lines();
        rm_vga_font_8x14();
        rm_vga_vertical_end(476);
        break;
    case 0x0f07:
        rm_vga_480_lines();
        rm_vga_font_8x8();
        rm_vga_vertical_end(480);
        break;
    default:
        break;
    }
    return 0;
}
