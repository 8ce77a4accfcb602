// The VESA card: modes collected through the VBE BIOS, and the framebuffer description stored for a
// graphics mode.
#include "image/setup/rm_video.h"

namespace {
struct [[gnu::packed]] vesa_general_info {
    uint32_t signature;
    uint16_t version;
    uint32_t vendor_string;
    uint32_t capabilities;
    uint16_t video_mode_offset, video_mode_segment;
    uint16_t total_memory;
    uint8_t rest[256 - 0x14];
};
static_assert(sizeof(vesa_general_info) == 256);
static_assert(offsetof(vesa_general_info, capabilities) == 0x0a);
static_assert(offsetof(vesa_general_info, video_mode_offset) == 0x0e);
static_assert(offsetof(vesa_general_info, total_memory) == 0x12);

struct [[gnu::packed]] vesa_mode_info {
    uint16_t mode_attr;
    uint8_t pad0[0x10 - 2];
    uint16_t logical_scan;
    uint16_t h_res, v_res;
    uint8_t char_width, char_height;
    uint8_t memory_planes;
    uint8_t bpp;
    uint8_t banks;
    uint8_t memory_layout;
    uint8_t bank_size;
    uint8_t image_planes;
    uint8_t page_function;
    uint8_t rmask, rpos, gmask, gpos, bmask, bpos, resv_mask, resv_pos;
    uint8_t dcm_info;
    uint32_t lfb_ptr;
    uint8_t rest[256 - 0x2c];
};
static_assert(sizeof(vesa_mode_info) == 256);
static_assert(offsetof(vesa_mode_info, logical_scan) == 0x10);
static_assert(offsetof(vesa_mode_info, memory_planes) == 0x18);
static_assert(offsetof(vesa_mode_info, memory_layout) == 0x1b);
static_assert(offsetof(vesa_mode_info, image_planes) == 0x1d);
static_assert(offsetof(vesa_mode_info, rmask) == 0x1f);
static_assert(offsetof(vesa_mode_info, lfb_ptr) == 0x28);

constexpr uint16_t VBE_OK = 0x004f;
constexpr uint32_t VESA_SIGNATURE = 0x41534556; // "VESA"
vesa_general_info rm_vginfo;
// Shared by the probe and the mode setting: each rm_vesa_mode_info call overwrites it, so its
// fields describe the last mode asked about.
vesa_mode_info rm_vminfo;

// Requires bits 0 (supported) and 2 (BIOS text output) and demands that bit 4 (graphics) is clear.
bool rm_text_mode_usable(const vesa_mode_info& mi) { return (mi.mode_attr & 0x15) == 0x05; }
// Requires supported, colour, graphics and linear framebuffer, bits 0, 3, 4 and 7.
bool rm_graphics_mode_usable(const vesa_mode_info& mi) { return (mi.mode_attr & 0x99) == 0x99; }

// VBE function 4F01h into the cleared mode block; false when VBE refuses.
bool rm_vesa_mode_info(uint16_t mode)
{
    __builtin_memset(&rm_vminfo, 0, sizeof(rm_vminfo));
    rm_bios_regs in, out;
    rm_init_regs(&in);
    in.ax = 0x4f01;
    in.cx = mode;
    in.di = rm_near_offset(&rm_vminfo);
    rm_bios_call(0x10, &in, &out);
    return out.ax == VBE_OK;
}

void rm_vesa_store_graphics(const vesa_mode_info& mi)
{
    screen_info& si = rm_boot_params.screen_info;
    si.orig_video_isVGA = 0x23;
    si.vesa_attributes = mi.mode_attr;
    si.lfb_linelength = mi.logical_scan;
    si.lfb_width = mi.h_res;
    si.lfb_height = mi.v_res;
    si.lfb_depth = mi.bpp;
    si.pages = mi.image_planes;
    si.lfb_base = mi.lfb_ptr;
    rm_memcpy(&si.red_size, &mi.rmask, 8);
    si.lfb_size = rm_vginfo.total_memory;
    rm_bios_regs out;
    if (mi.bpp <= 8) {
        uint8_t dac = 6;
        if (rm_vginfo.capabilities & 1) {
            rm_bios_ax(0x10, 0x4f08, 0x0800, &out); // DAC to 8 bits
            if (out.ax == VBE_OK)
                dac = out.bh;
        }
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = dac;
        si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
    }
    rm_bios_ax(0x10, 0x4f0a, 0, &out);
    if (out.ax == VBE_OK) {
        si.vesapm_seg = out.es;
        si.vesapm_off = out.di;
    }
}
} // namespace

int rm_vesa_collect_modes()
{
    rm_heap_next = (rm_heap_next + 1) & ~1u;
    rm_video_cards[1].modes = static_cast<const rm_video_mode_entry*>(rm_near_pointer(rm_heap_next));
    __builtin_memset(&rm_vginfo, 0, sizeof(rm_vginfo));
    rm_bios_regs in, out;
    rm_init_regs(&in);
    in.ax = 0x4f00;
    in.di = rm_near_offset(&rm_vginfo);
    rm_bios_call(0x10, &in, &out);
    if (out.ax != VBE_OK || rm_vginfo.signature != VESA_SIGNATURE || rm_vginfo.version < 0x0102)
        return 0;
    int count = 0;
    const uint16_t seg = rm_vginfo.video_mode_segment;
    // A list in the controller block (where VBE 2.0 BIOSes put it) ends with the block, any other
    // with its segment: a list without its end marker is walked once and no further.
    const uint16_t block = rm_near_offset(&rm_vginfo);
    uint32_t end = 0x10000;
    if (seg == rm_get_ds() && static_cast<uint16_t>(rm_vginfo.video_mode_offset - block) < sizeof(rm_vginfo))
        end = block + sizeof(rm_vginfo);
    for (uint32_t off = rm_vginfo.video_mode_offset; off + 2 <= end; off += 2) {
        const uint16_t mode = rm_far_read16(seg, static_cast<uint16_t>(off));
        if (mode == 0xffff || !rm_heap_free(sizeof(rm_video_mode_entry)))
            break;
        if (mode > 0x1ff || !rm_vesa_mode_info(mode))
            continue;
        uint16_t depth;
        if (rm_text_mode_usable(rm_vminfo))
            depth = 0;
        else if (rm_graphics_mode_usable(rm_vminfo) && (rm_vminfo.memory_layout & ~2) == 4 &&
                 rm_vminfo.memory_planes == 1)
            depth = rm_vminfo.bpp;
        else
            continue;
        auto* e = static_cast<rm_video_mode_entry*>(rm_heap_alloc(sizeof(rm_video_mode_entry), 1, 2));
        *e = {static_cast<uint16_t>(mode + 0x200), rm_vminfo.h_res, rm_vminfo.v_res, depth};
        count++;
    }
    return count;
}

int rm_vesa_set_mode(const rm_video_mode_entry* mode)
{
    uint16_t vesa = static_cast<uint16_t>(mode->mode - 0x200);
    if (!rm_vesa_mode_info(vesa))
        return -1;
    uint8_t graphics;
    if (rm_text_mode_usable(rm_vminfo)) {
        graphics = 0;
    } else if (rm_graphics_mode_usable(rm_vminfo)) {
        vesa |= 0x4000; // the linear framebuffer
        graphics = 1;
    } else {
        return -1;
    }
    rm_bios_regs out;
    rm_bios_ax(0x10, 0x4f02, vesa, &out);
    if (out.ax != VBE_OK)
        return -1;
    rm_graphics_active = graphics;
    if (!graphics) {
        rm_force_x = mode->x;
        rm_force_y = mode->y;
        rm_screen_lost = 1;
        return 0;
    }
    rm_vesa_store_graphics(rm_vminfo);
    return 0;
}
