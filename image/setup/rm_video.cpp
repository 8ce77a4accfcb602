// The text-screen parameters the protected-mode console needs. Mode setting is not done yet: the
// screen stays as the BIOS set it.
#include "image/setup/rm_setup.h"

namespace {
constexpr uint16_t BDA_COLUMNS = 0x44a;
constexpr uint16_t BDA_ROWS_MINUS_ONE = 0x484;
constexpr uint16_t BDA_CHAR_HEIGHT = 0x485;
}  // namespace

uint8_t rm_video_adapter;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA; set by the adapter probe
uint16_t rm_video_segment;

void rm_store_cursor() {
  rm_bios_regs in, out;
  rm_init_regs(&in);
  in.ah = 0x03;
  rm_bios_call(0x10, &in, &out);
  screen_info& si = rm_boot_params.screen_info;
  si.orig_x = out.dl;
  si.orig_y = out.dh;
  if ((out.ch & 0x20) || (out.cl & 0x1f) < (out.ch & 0x1f)) si.flags |= 1;
}

void rm_store_text_mode() {
  rm_store_cursor();
  rm_bios_regs in, out;
  rm_init_regs(&in);
  in.ah = 0x0f;
  rm_bios_call(0x10, &in, &out);
  screen_info& si = rm_boot_params.screen_info;
  si.orig_video_mode = out.al & 0x7f;
  si.orig_video_page = out.bh;
  rm_video_segment = si.orig_video_mode == 7 ? 0xb000 : 0xb800;
  si.orig_video_points = rm_far_read16(0, BDA_CHAR_HEIGHT);
  const uint16_t cols = rm_far_read16(0, BDA_COLUMNS);
  const uint8_t rows = rm_video_adapter ? static_cast<uint8_t>(rm_far_read8(0, BDA_ROWS_MINUS_ONE) + 1) : 25;
  si.orig_video_cols = static_cast<uint8_t>(cols);
  si.orig_video_lines = rows;
}

void rm_video_setup() {
  rm_heap_next = RM_SEGMENT_END;
  rm_store_text_mode();
}
