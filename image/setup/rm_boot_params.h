// The boot-parameter page and the setup header as the setup program fills them. The layout is the
// boot protocol's: every offset is pinned below.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Starts at 0x1f1 in the boot-parameter page, which is why the checks below subtract 0x1f1.
// Packing is needed because that odd start and the single-byte fields leave wider fields
// unaligned.
struct [[gnu::packed]] setup_header {
  uint8_t setup_sects;
  uint16_t root_flags;
  uint32_t syssize;
  uint16_t ram_size;
  uint16_t vid_mode;
  uint16_t root_dev;
  uint16_t boot_flag;
  uint16_t jump;
  uint32_t header;
  uint16_t version;
  uint32_t realmode_swtch;
  uint16_t start_sys_seg;
  uint16_t kernel_version;
  uint8_t type_of_loader;
  // Holds the LOADED_HIGH and CAN_USE_HEAP bits defined below.
  uint8_t loadflags;
  uint16_t setup_move_size;
  uint32_t code32_start;
  uint32_t ramdisk_image;
  uint32_t ramdisk_size;
  uint32_t bootsect_kludge;
  // Has a meaning only while CAN_USE_HEAP is set in loadflags.
  uint16_t heap_end_ptr;
  uint8_t ext_loader_ver;
  uint8_t ext_loader_type;
  // A linear address, 0 for no line. The real-mode lookups turn it into segment and offset, so
  // they reach it only below 1 MiB.
  uint32_t cmd_line_ptr;
  uint32_t initrd_addr_max;
  uint32_t kernel_alignment;
  uint8_t relocatable_kernel;
  uint8_t min_alignment;
  uint16_t xloadflags;
  uint32_t cmdline_size;
  uint32_t hardware_subarch;
  uint64_t hardware_subarch_data;
  uint32_t payload_offset;
  uint32_t payload_length;
  uint64_t setup_data;
  uint64_t pref_address;
  uint32_t init_size;
  uint32_t handover_offset;
  uint32_t kernel_info_offset;
};
// 0x1f1 + 0x7b = 0x26c, where pad4 starts in boot_params; a field added at the end must be taken
// out of pad4.
static_assert(sizeof(setup_header) == 0x7b);
static_assert(offsetof(setup_header, jump) == 0x200 - 0x1f1);
static_assert(offsetof(setup_header, realmode_swtch) == 0x208 - 0x1f1);
static_assert(offsetof(setup_header, loadflags) == 0x211 - 0x1f1);
static_assert(offsetof(setup_header, code32_start) == 0x214 - 0x1f1);
static_assert(offsetof(setup_header, heap_end_ptr) == 0x224 - 0x1f1);
static_assert(offsetof(setup_header, cmd_line_ptr) == 0x228 - 0x1f1);
static_assert(offsetof(setup_header, kernel_info_offset) == 0x268 - 0x1f1);

constexpr uint8_t LOADED_HIGH = 1u << 0;
constexpr uint8_t CAN_USE_HEAP = 1u << 7;

struct [[gnu::packed]] screen_info {
  uint8_t orig_x;
  uint8_t orig_y;
  uint16_t ext_mem_k;
  uint16_t orig_video_page;
  uint8_t orig_video_mode;
  uint8_t orig_video_cols;
  uint8_t flags;
  uint8_t unused2;
  uint16_t orig_video_ega_bx;
  uint16_t unused3;
  uint8_t orig_video_lines;
  uint8_t orig_video_isVGA;
  uint16_t orig_video_points;
  // The 46 bytes from 0x12 to 0x3f are kept unnamed, so that the record still fills its 0x40
  // bytes.
  uint8_t framebuffer_fields[0x40 - 0x12];
};
static_assert(sizeof(screen_info) == 0x40);
static_assert(offsetof(screen_info, orig_video_points) == 0x10);

struct [[gnu::packed]] ist_info {
  uint32_t signature;
  uint32_t command;
  uint32_t event;
  uint32_t perf_level;
};

// Without packing the 8-byte alignment would round the size up to 24 and move each entry after the
// first away from its place.
struct [[gnu::packed]] boot_e820_entry {
  uint64_t addr;
  uint64_t size;
  uint32_t type;
};
static_assert(sizeof(boot_e820_entry) == 20);

// 128 entries of 20 bytes take 0xa00 bytes, so the table runs from 0x2d0 to 0xcd0, where pad5
// begins. The count also fits the one-byte e820_entries.
constexpr int E820_MAX_ENTRIES_ZEROPAGE = 128;

struct [[gnu::packed]] boot_params {
  // The struct keyword is needed where a member has the same name as its type.
  struct screen_info screen_info;     // 0x000
  uint8_t apm_bios_info[0x14];        // 0x040
  uint8_t pad1[4];                    // 0x054
  uint64_t tboot_addr;                // 0x058
  struct ist_info ist_info;           // 0x060
  uint8_t pad2[0x1e0 - 0x70];         // 0x070
  uint32_t alt_mem_k;                 // 0x1e0
  uint32_t scratch;                   // 0x1e4
  uint8_t e820_entries;               // 0x1e8
  uint8_t eddbuf_entries;             // 0x1e9
  uint8_t edd_mbr_sig_buf_entries;    // 0x1ea
  uint8_t kbd_status;                 // 0x1eb
  uint8_t pad3[0x1f1 - 0x1ec];        // 0x1ec
  struct setup_header hdr;            // 0x1f1
  uint8_t pad4[0x2d0 - 0x26c];        // 0x26c
  boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE];  // 0x2d0
  uint8_t pad5[0x1000 - 0xcd0];       // 0xcd0
};
// Exactly one page; the pads take up the gaps, so a field put in place of pad bytes must shrink
// that pad by its own size.
static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, ist_info) == 0x060);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1e0);
static_assert(offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(offsetof(boot_params, kbd_status) == 0x1eb);
static_assert(offsetof(boot_params, hdr) == 0x1f1);
static_assert(offsetof(boot_params, e820_table) == 0x2d0);
