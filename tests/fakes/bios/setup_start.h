// The setup program's globals and the scripted PC as they are when the program starts: the common
// start of the setup program's host tests and fuzz target.
#pragma once

#include <array>
#include <cstring>

#include "image/setup/rm_setup.h"
#include "image/setup/rm_video.h"
#include "tests/fakes/bios/fake_bios.h"

inline void setup_program_start()
{
    fake_bios::reset();
    std::memset(&rm_boot_params, 0, sizeof(rm_boot_params));
    std::memset(&rm_cpu_state, 0, sizeof(rm_cpu_state));
    rm_cpu_probed = 0;
    rm_port_ops = {rm_port_in8, rm_port_out8, rm_port_out16};
    rm_heap_next = rm_heap_end = RM_SEGMENT_END;
    rm_early_serial_port = 0;
    rm_video_cards_probed[0] = rm_video_cards_probed[1] = 0;
    rm_graphics_active = rm_screen_lost = 0;
    rm_force_x = rm_force_y = 0;
    rm_video_adapter = 0;
    rm_saved_screen = {};
    // The card table is initialised data: put back the copy the program started with.
    static const auto cards_at_start = [] {
        std::array<rm_video_card, RM_VIDEO_CARDS> cards;
        std::memcpy(cards.data(), rm_video_cards, sizeof(rm_video_cards));
        return cards;
    }();
    std::memcpy(rm_video_cards, cards_at_start.data(), sizeof(rm_video_cards));
}
