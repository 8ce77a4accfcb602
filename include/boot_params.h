// The 4 KiB boot-parameter page of the x86 boot protocol and the records it points to. Every offset
// is part of the published format, so each one is pinned below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/e820.h"
#include "include/setup_data.h"

// Describes the display to the kernel, either as a text screen or as a linear framebuffer. The
// real-mode video code fills the text fields from the BIOS, and the lfb and colour fields when a
// VESA graphics mode is set. It is packed to exactly 0x40 bytes, and the checks below fix the
// field positions, so fields can't be reordered or widened.
struct [[gnu::packed]] screen_info {
    uint8_t orig_x;
    uint8_t orig_y;
    uint16_t ext_mem_k;
    uint16_t orig_video_page;
    uint8_t orig_video_mode;
    uint8_t orig_video_cols;
    uint8_t flags;
    uint8_t unused2;
    // BX as returned by the EGA information call in rm_vga_detect, stored whatever the adapter
    // turns out to be.
    uint16_t orig_video_ega_bx;
    uint16_t unused3;
    uint8_t orig_video_lines;
    // Tells which kind of display the other fields describe: the setup code stores 1 for a VGA
    // text screen and 0x23 for a VESA framebuffer.
    uint8_t orig_video_isVGA;
    // Character height in scan lines, for example 16.
    uint16_t orig_video_points;
    uint16_t lfb_width;
    uint16_t lfb_height;
    uint16_t lfb_depth;
    uint32_t lfb_base;
    // For a VESA mode this holds 64 KiB units rather than bytes: 0x100 means 16 MiB.
    uint32_t lfb_size;
    uint16_t cl_magic;
    uint16_t cl_offset;
    // Bytes from one scan line to the next, which may be more than the width times the pixel size.
    uint16_t lfb_linelength;
    // From here to rsvd_pos the order mirrors the VBE mode block, because rm_vesa_store_graphics
    // copies all eight bytes at once.
    uint8_t red_size;
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t rsvd_size;
    uint8_t rsvd_pos;
    // Segment and offset of the VBE protected-mode interface; written only when the BIOS reports
    // one.
    uint16_t vesapm_seg;
    uint16_t vesapm_off;
    uint16_t pages;
    uint16_t vesa_attributes;
    uint32_t capabilities;
    // Upper 32 bits of the framebuffer address, meaningful when VIDEO_CAPABILITY_64BIT_BASE is set
    // in capabilities.
    uint32_t ext_lfb_base;
    uint8_t _reserved[2];
};

// orig_video_isVGA value of a UEFI framebuffer.
constexpr uint8_t VIDEO_TYPE_EFI = 0x70;
// orig_video_mode of a monochrome text display.
constexpr uint8_t VIDEO_MODE_MONO = 7;
constexpr uint32_t VIDEO_CAPABILITY_SKIP_QUIRKS = 1u << 0;
constexpr uint32_t VIDEO_CAPABILITY_64BIT_BASE = 1u << 1;

// Where the EFI system table and memory map lie. Both addresses are split, with the upper halves
// at the end of the record, so read them through efi_info_systab and efi_info_memmap.
struct [[gnu::packed]] efi_info {
    uint32_t efi_loader_signature;
    uint32_t efi_systab;
    // The stride for walking the memory map. Firmware may use descriptors larger than the
    // structure a reader knows, so step by this value and not by a sizeof.
    uint32_t efi_memdesc_size;
    uint32_t efi_memdesc_version;
    uint32_t efi_memmap;
    uint32_t efi_memmap_size;
    uint32_t efi_systab_hi;
    uint32_t efi_memmap_hi;
};

// efi_loader_signature values, as the four ASCII bytes read little-endian.
constexpr uint32_t EFI64_LOADER_SIGNATURE = 0x34364c45; // "EL64"
constexpr uint32_t EFI32_LOADER_SIGNATURE = 0x32334c45; // "EL32"

// Begins at the odd page offset 0x1f1, so it has to be packed: root_flags, for one, sits at 0x1f2.
// Its 123 bytes end at 0x26c.
struct [[gnu::packed]] setup_header {
    uint8_t setup_sects;
    uint16_t root_flags;
    uint32_t syssize;
    uint16_t ram_size;
    // Both input and output: rm_video_setup reads the requested mode here and writes back the one
    // that was finally set.
    uint16_t vid_mode;
    uint16_t root_dev;
    uint16_t boot_flag;
    // A short jump at 0x200. Its second byte, the jump distance, also tells loaders where the
    // header ends, counted from 0x202.
    uint16_t jump;
    uint32_t header;
    // Major number in the high byte and minor in the low one, so 0x020c is protocol 2.12.
    uint16_t version;
    uint32_t realmode_swtch;
    uint16_t start_sys_seg;
    uint16_t kernel_version;
    uint8_t type_of_loader;
    uint8_t loadflags;
    uint16_t setup_move_size;
    uint32_t code32_start;
    // Lower half only; ext_ramdisk_image in the page holds the upper one, and the size is split
    // the same way.
    uint32_t ramdisk_image;
    uint32_t ramdisk_size;
    uint32_t bootsect_kludge;
    // Valid only when CAN_USE_HEAP is set in loadflags.
    uint16_t heap_end_ptr;
    uint8_t ext_loader_ver;
    uint8_t ext_loader_type;
    uint32_t cmd_line_ptr;
    uint32_t initrd_addr_max;
    uint32_t kernel_alignment;
    uint8_t relocatable_kernel;
    // A power of two given as its exponent, unlike kernel_alignment, which is in bytes: 21 means 2
    // MiB.
    uint8_t min_alignment;
    uint16_t xloadflags;
    uint32_t cmdline_size;
    uint32_t hardware_subarch;
    uint64_t hardware_subarch_data;
    uint32_t payload_offset;
    uint32_t payload_length;
    // Physical address of the first node of a linked list, with 0 for an empty one. Unlike the
    // command line and ramdisk addresses it is 64 bits wide in one piece.
    uint64_t setup_data;
    uint64_t pref_address;
    // Memory the kernel needs from its start address before it can read the memory map, which can
    // be more than the file size.
    uint32_t init_size;
    uint32_t handover_offset;
    uint32_t kernel_info_offset;
};

// Little-endian, so the bytes at 0x1fe are 0x55 and then 0xaa.
constexpr uint16_t BOOT_FLAG_MAGIC = 0xaa55;
constexpr uint32_t SETUP_HEADER_MAGIC = 0x53726448; // "HdrS"

// loadflags
constexpr uint8_t LOADED_HIGH = 1u << 0;
constexpr uint8_t KASLR_FLAG = 1u << 1;
constexpr uint8_t CAN_USE_HEAP = 1u << 7;

// xloadflags
constexpr uint16_t XLF_KERNEL_64 = 1u << 0;
// Says that kernel, command line and ramdisk may lie above 4 GiB, which is where the ext_ halves
// become nonzero.
constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = 1u << 1;
constexpr uint16_t XLF_EFI_HANDOVER_32 = 1u << 2;
constexpr uint16_t XLF_EFI_HANDOVER_64 = 1u << 3;
constexpr uint16_t XLF_EFI_KEXEC = 1u << 4;
constexpr uint16_t XLF_5LEVEL = 1u << 5;
constexpr uint16_t XLF_5LEVEL_ENABLED = 1u << 6;
constexpr uint16_t XLF_MEM_ENCRYPTION = 1u << 7;

// 128 entries of 20 bytes take 0xa00 bytes and fill 0x2d0 to 0xcd0, so a larger count would run
// into the fields behind the table.
constexpr uint32_t E820_MAX_ENTRIES_ZEROPAGE = 128;
// Six descriptions share the 492 bytes of eddbuf, 82 bytes each.
constexpr uint32_t EDDMAXNR = 6;
constexpr uint32_t EDD_MBR_SIG_MAX = 16;

struct [[gnu::packed]] boot_params {
    struct screen_info screen_info;  // 0x000
    uint8_t apm_bios_info[0x14];     // 0x040
    uint8_t _pad2[4];                // 0x054
    uint64_t tboot_addr;             // 0x058
    uint8_t ist_info[0x10];          // 0x060
    uint64_t acpi_rsdp_addr;         // 0x070
    uint8_t _pad3[8];                // 0x078
    uint8_t hd0_info[16];            // 0x080
    uint8_t hd1_info[16];            // 0x090
    uint8_t sys_desc_table[0x10];    // 0x0a0
    uint8_t olpc_ofw_header[0x10];   // 0x0b0
    uint32_t ext_ramdisk_image;      // 0x0c0
    uint32_t ext_ramdisk_size;       // 0x0c4
    uint32_t ext_cmd_line_ptr;       // 0x0c8
    uint8_t _pad4[112];              // 0x0cc
    uint32_t cc_blob_address;        // 0x13c
    uint8_t edid_info[0x80];         // 0x140
    struct efi_info efi_info;        // 0x1c0
    uint32_t alt_mem_k;              // 0x1e0
    uint32_t scratch;                // 0x1e4
    uint8_t e820_entries;            // 0x1e8
    uint8_t eddbuf_entries;          // 0x1e9
    uint8_t edd_mbr_sig_buf_entries; // 0x1ea
    uint8_t kbd_status;              // 0x1eb
    uint8_t secure_boot;             // 0x1ec
    uint8_t _pad5[2];                // 0x1ed
    uint8_t sentinel;                // 0x1ef
    uint8_t _pad6[1];                // 0x1f0
    struct setup_header hdr;         // 0x1f1
    uint8_t _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
    uint32_t edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];                 // 0x290
    struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; // 0x2d0
    uint8_t _pad8[48];                                            // 0xcd0
    uint8_t eddbuf[492];                                          // 0xd00: EDDMAXNR disk descriptions
    uint8_t _pad9[276];                                           // 0xeec
};

// secure_boot values
constexpr uint8_t BOOT_SECURE_BOOT_NOT_SET = 0;
constexpr uint8_t BOOT_SECURE_BOOT_UNKNOWN = 1;
constexpr uint8_t BOOT_SECURE_BOOT_DISABLED = 2;
constexpr uint8_t BOOT_SECURE_BOOT_ENABLED = 3;

// One range of the page that the scrub preserves.
struct boot_params_to_save {
    // An offset from the start of the page, in bytes like len.
    uint32_t start;
    uint32_t len;
};

// Part of the array's declared type, so it has to change together with the list's definition.
constexpr size_t BOOT_PARAMS_KEEP_COUNT = 20;
constexpr size_t BOOT_PARAMS_SIZE = 4096;

extern "C" {
// The page in use on this boot; it lives in initialised data because the 64-bit entry stores it
// before the image moves itself.
extern struct boot_params* active_boot_params;

extern const struct boot_params_to_save boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT];

// Zeroes every byte of the page outside the keep list, the sentinel included. The caller owns the
// 4 KiB scratch page and tests the sentinel first.
void boot_params_scrub(struct boot_params* page, uint8_t* scratch);
}

// 64-bit values whose halves the page keeps apart.
[[nodiscard]] inline uint64_t boot_params_cmd_line(const boot_params& bp)
{
    // The upper half is widened before the shift; shifting a 32-bit value by 32 would be
    // undefined. A low half of 0x1000 with an upper half of 1 gives 0x100001000.
    return bp.hdr.cmd_line_ptr | (uint64_t(bp.ext_cmd_line_ptr) << 32);
}
[[nodiscard]] inline uint64_t boot_params_ramdisk_image(const boot_params& bp)
{
    return bp.hdr.ramdisk_image | (uint64_t(bp.ext_ramdisk_image) << 32);
}
[[nodiscard]] inline uint64_t boot_params_ramdisk_size(const boot_params& bp)
{
    return bp.hdr.ramdisk_size | (uint64_t(bp.ext_ramdisk_size) << 32);
}
[[nodiscard]] inline uint64_t efi_info_systab(const efi_info& e)
{
    return e.efi_systab | (uint64_t(e.efi_systab_hi) << 32);
}
[[nodiscard]] inline uint64_t efi_info_memmap(const efi_info& e)
{
    return e.efi_memmap | (uint64_t(e.efi_memmap_hi) << 32);
}

// These checks turn any change of size, order or packing into a build error instead of a kernel
// that reads the wrong bytes.
static_assert(sizeof(screen_info) == 0x40);
static_assert(offsetof(screen_info, orig_video_mode) == 0x06);
static_assert(offsetof(screen_info, orig_video_cols) == 0x07);
static_assert(offsetof(screen_info, orig_video_ega_bx) == 0x0a);
static_assert(offsetof(screen_info, orig_video_lines) == 0x0e);
static_assert(offsetof(screen_info, orig_video_isVGA) == 0x0f);
static_assert(offsetof(screen_info, orig_video_points) == 0x10);
static_assert(offsetof(screen_info, lfb_width) == 0x12);
static_assert(offsetof(screen_info, lfb_base) == 0x18);
static_assert(offsetof(screen_info, lfb_size) == 0x1c);
static_assert(offsetof(screen_info, cl_magic) == 0x20);
static_assert(offsetof(screen_info, cl_offset) == 0x22);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(screen_info, red_size) == 0x26);
static_assert(offsetof(screen_info, rsvd_pos) == 0x2d);
static_assert(offsetof(screen_info, vesapm_seg) == 0x2e);
static_assert(offsetof(screen_info, vesapm_off) == 0x30);
static_assert(offsetof(screen_info, pages) == 0x32);
static_assert(offsetof(screen_info, vesa_attributes) == 0x34);
static_assert(offsetof(screen_info, capabilities) == 0x36);
static_assert(offsetof(screen_info, ext_lfb_base) == 0x3a);
static_assert(offsetof(screen_info, _reserved) == 0x3e);

static_assert(sizeof(efi_info) == 0x20);
static_assert(offsetof(efi_info, efi_systab) == 0x04);
static_assert(offsetof(efi_info, efi_memdesc_size) == 0x08);
static_assert(offsetof(efi_info, efi_memdesc_version) == 0x0c);
static_assert(offsetof(efi_info, efi_memmap) == 0x10);
static_assert(offsetof(efi_info, efi_memmap_size) == 0x14);
static_assert(offsetof(efi_info, efi_systab_hi) == 0x18);
static_assert(offsetof(efi_info, efi_memmap_hi) == 0x1c);

// setup_header offsets, checked as page offsets (0x1f1 + field offset).
#define BOOT_HDR_AT(field, page_offset) static_assert(0x1f1 + offsetof(setup_header, field) == (page_offset), #field)
BOOT_HDR_AT(setup_sects, 0x1f1);
BOOT_HDR_AT(root_flags, 0x1f2);
BOOT_HDR_AT(syssize, 0x1f4);
BOOT_HDR_AT(ram_size, 0x1f8);
BOOT_HDR_AT(vid_mode, 0x1fa);
BOOT_HDR_AT(root_dev, 0x1fc);
BOOT_HDR_AT(boot_flag, 0x1fe);
BOOT_HDR_AT(jump, 0x200);
BOOT_HDR_AT(header, 0x202);
BOOT_HDR_AT(version, 0x206);
BOOT_HDR_AT(realmode_swtch, 0x208);
BOOT_HDR_AT(start_sys_seg, 0x20c);
BOOT_HDR_AT(kernel_version, 0x20e);
BOOT_HDR_AT(type_of_loader, 0x210);
BOOT_HDR_AT(loadflags, 0x211);
BOOT_HDR_AT(setup_move_size, 0x212);
BOOT_HDR_AT(code32_start, 0x214);
BOOT_HDR_AT(ramdisk_image, 0x218);
BOOT_HDR_AT(ramdisk_size, 0x21c);
BOOT_HDR_AT(bootsect_kludge, 0x220);
BOOT_HDR_AT(heap_end_ptr, 0x224);
BOOT_HDR_AT(ext_loader_ver, 0x226);
BOOT_HDR_AT(ext_loader_type, 0x227);
BOOT_HDR_AT(cmd_line_ptr, 0x228);
BOOT_HDR_AT(initrd_addr_max, 0x22c);
BOOT_HDR_AT(kernel_alignment, 0x230);
BOOT_HDR_AT(relocatable_kernel, 0x234);
BOOT_HDR_AT(min_alignment, 0x235);
BOOT_HDR_AT(xloadflags, 0x236);
BOOT_HDR_AT(cmdline_size, 0x238);
BOOT_HDR_AT(hardware_subarch, 0x23c);
BOOT_HDR_AT(hardware_subarch_data, 0x240);
BOOT_HDR_AT(payload_offset, 0x248);
BOOT_HDR_AT(payload_length, 0x24c);
BOOT_HDR_AT(setup_data, 0x250);
BOOT_HDR_AT(pref_address, 0x258);
BOOT_HDR_AT(init_size, 0x260);
BOOT_HDR_AT(handover_offset, 0x264);
BOOT_HDR_AT(kernel_info_offset, 0x268);
#undef BOOT_HDR_AT
static_assert(sizeof(setup_header) == 123);

static_assert(sizeof(boot_params) == BOOT_PARAMS_SIZE);
static_assert(offsetof(boot_params, screen_info) == 0x000);
static_assert(offsetof(boot_params, apm_bios_info) == 0x040);
static_assert(offsetof(boot_params, tboot_addr) == 0x058);
static_assert(offsetof(boot_params, ist_info) == 0x060);
static_assert(offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(boot_params, hd0_info) == 0x080);
static_assert(offsetof(boot_params, hd1_info) == 0x090);
static_assert(offsetof(boot_params, sys_desc_table) == 0x0a0);
static_assert(offsetof(boot_params, olpc_ofw_header) == 0x0b0);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0c0);
static_assert(offsetof(boot_params, ext_ramdisk_size) == 0x0c4);
static_assert(offsetof(boot_params, ext_cmd_line_ptr) == 0x0c8);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13c);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, efi_info) == 0x1c0);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1e0);
static_assert(offsetof(boot_params, scratch) == 0x1e4);
static_assert(offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(offsetof(boot_params, eddbuf_entries) == 0x1e9);
static_assert(offsetof(boot_params, edd_mbr_sig_buf_entries) == 0x1ea);
static_assert(offsetof(boot_params, kbd_status) == 0x1eb);
static_assert(offsetof(boot_params, secure_boot) == 0x1ec);
static_assert(offsetof(boot_params, sentinel) == 0x1ef);
// Ties the literal 0x1f1 used in the header checks to the real position of hdr; without this they
// would only prove the header's inner layout.
static_assert(offsetof(boot_params, hdr) == 0x1f1);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_table) == 0x2d0);
static_assert(offsetof(boot_params, eddbuf) == 0xd00);
// The last pad starts at 0xeec and its 276 bytes (0x114) end the page at 0x1000.
static_assert(offsetof(boot_params, _pad9) == 0xeec);
