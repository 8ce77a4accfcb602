// Puts the setup program's globals and the fake PC back to their state at program start.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/setup/rm_setup.h"
#include "image/setup/rm_video.h"
#include "tests/fakes/bios/fake_bios.h"

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    rm_video_cards_init();
  }

  // Puts text into low memory and makes it the command line.
  static void set_cmdline(const std::string& text, uint32_t at = 0x20000) {
    fake_bios::poke_string(at, text);
    rm_boot_params.hdr.cmd_line_ptr = at;
  }

  static fake_bios::machine& pc() { return fake_bios::m(); }
};
