// Video mode selection and the three video cards (VGA, VESA, BIOS-listed modes).
#pragma once
#include "image/setup/rm_setup.h"

struct rm_video_mode_entry {
    uint16_t mode;  // 0: (y << 8) + x is the number
    uint16_t x, y;  // columns and rows, or pixels
    uint16_t depth; // 0 for text modes, else bits per pixel
};

struct rm_video_card {
    const char* name;
    int (*set_mode)(const rm_video_mode_entry* mode);
    int (*probe)();
    const rm_video_mode_entry* modes;
    int32_t nmodes;
    uint8_t unsafe;
    uint16_t xmode_first;
    uint16_t xmode_n;
};

constexpr int RM_VIDEO_CARDS = 3;
constexpr uint16_t VIDEO_NORMAL = 0xffff, VIDEO_EXTENDED = 0xfffe, VIDEO_ASK = 0xfffd;
constexpr uint16_t VIDEO_80x25 = 0x0f00, VIDEO_8POINT = 0x0f01, VIDEO_CURRENT_MODE = 0x0f04;
constexpr uint16_t VIDEO_RECALC = 0x8000;
enum rm_adapter : uint8_t { ADAPTER_CGA = 0, ADAPTER_EGA = 1, ADAPTER_VGA = 2 };

extern rm_video_card rm_video_cards[RM_VIDEO_CARDS];
extern uint16_t rm_video_segment;
extern uint8_t rm_graphics_active;
extern uint8_t rm_screen_lost;
extern int32_t rm_force_x, rm_force_y;
extern uint8_t rm_video_adapter;
extern uint8_t rm_video_cards_probed[2]; // safe and unsafe cards, each probed once

struct rm_saved_screen_state {
    int32_t x, y;
    int32_t curx, cury;
    uint16_t* data;
};
extern rm_saved_screen_state rm_saved_screen;

// Selection (rm_video.cpp).
[[nodiscard]] int rm_set_video_mode(uint16_t mode);
void rm_probe_video_cards(int unsafe);
[[nodiscard]] int rm_mode_listed(uint16_t mode);
void rm_store_text_mode();
void rm_store_cursor();

// Menu and keyboard (rm_video_menu.cpp).
[[nodiscard]] uint16_t rm_mode_menu();
[[nodiscard]] int rm_key_pending();
[[nodiscard]] int rm_get_key();
void rm_flush_keys();
[[nodiscard]] int rm_rtc_seconds();
[[nodiscard]] int rm_get_key_timeout();

// Cards (rm_video_vga.cpp, rm_video_vesa.cpp, rm_video_bios.cpp).
[[nodiscard]] uint8_t rm_vga_index_read(uint16_t port, uint8_t index);
void rm_vga_index_write(uint8_t value, uint16_t port, uint8_t index);
[[nodiscard]] uint16_t rm_vga_crtc_port();
[[nodiscard]] int rm_vga_detect();
[[nodiscard]] int rm_vga_set_mode(const rm_video_mode_entry* mode);
[[nodiscard]] int rm_vesa_collect_modes();
[[nodiscard]] int rm_vesa_set_mode(const rm_video_mode_entry* mode);
[[nodiscard]] int rm_bios_scan_modes();
[[nodiscard]] int rm_bios_set_mode(const rm_video_mode_entry* mode);
[[nodiscard]] int rm_bios_mode_number_set(uint8_t mode);
