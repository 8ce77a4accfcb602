// The BIOS card: text modes found by trying BIOS mode numbers (only when the user asks for a scan).
#include "image/setup/rm_video.h"

int rm_bios_mode_number_set(uint8_t mode)
{
    rm_bios_regs out;
    rm_bios_ax(0x10, mode, 0, nullptr);
    rm_bios_ax(0x10, 0x0f00, 0, &out);
    const uint8_t now = out.al & 0x7f;
    rm_screen_lost = 1;
    if (now == mode)
        return 0;
    const uint8_t before = rm_boot_params.screen_info.orig_video_mode;
    if (now != before)
        rm_bios_ax(0x10, before, 0, nullptr);
    return -1;
}

int rm_bios_scan_modes()
{
    if (rm_video_adapter != ADAPTER_EGA && rm_video_adapter != ADAPTER_VGA)
        return 0;
    const uint8_t saved_mode = rm_boot_params.screen_info.orig_video_mode;
    const uint16_t crtc = rm_vga_crtc_port();
    rm_heap_next = (rm_heap_next + 1) & ~1u;
    rm_video_cards[2].modes = static_cast<const rm_video_mode_entry*>(rm_near_pointer(rm_heap_next));
    int count = 0;
    for (uint8_t n = 0x14; n <= 0x7f; n++) {
        if (!rm_heap_free(sizeof(rm_video_mode_entry)))
            break;
        if (rm_mode_listed(static_cast<uint16_t>(0x100 + n)))
            continue;
        if (rm_bios_mode_number_set(n))
            continue;
        // graphics modes: attribute controller or graphics controller in graphics, or a cursor moved
        if ((rm_vga_index_read(0x3c0, 0x10) & 1) || (rm_vga_index_read(0x3ce, 0x06) & 1) ||
            rm_vga_index_read(crtc, 0x0f))
            continue;
        auto* e = static_cast<rm_video_mode_entry*>(rm_heap_alloc(sizeof(rm_video_mode_entry), 1, 2));
        *e = {static_cast<uint16_t>(0x100 + n), rm_far_read16(0, 0x44a),
              static_cast<uint16_t>(rm_far_read8(0, 0x484) + 1), 0};
        count++;
    }
    (void)rm_bios_mode_number_set(saved_mode);
    return count;
}

int rm_bios_set_mode(const rm_video_mode_entry* mode)
{
    return rm_bios_mode_number_set(static_cast<uint8_t>(mode->mode));
}
