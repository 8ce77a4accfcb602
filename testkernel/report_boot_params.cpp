// Report of the boot-parameter page: header fields, command line, initrd, e820 table, setup_data
// chain, screen_info, efi_info, and what a scrub of the page should have dropped.
#include "testkernel/tk.h"

namespace {
struct range {
    uint16_t start, len;
};

// What a scrub of an unzeroed page keeps.
constexpr range kept[] = {{0x000, 0x40}, {0x040, 0x14}, {0x058, 8},     {0x060, 0x10},  {0x080, 0x10},
                          {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 4},
                          {0x1e4, 4},    {0x1e8, 1},    {0x1e9, 1},     {0x1ea, 1},     {0x290, 0x40},
                          {0x1ec, 1},    {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 4}};
constexpr range acpi_rsdp_addr = {0x070, 8};

bool in(const range& r, uint32_t off) { return off >= r.start && off < uint32_t(r.start + r.len); }

bool is_kept(uint32_t off)
{
    for (const range& r : kept)
        if (in(r, off))
            return true;
    return false;
}

// acpi_rsdp_addr counts as kept: the decompressor writes it again after its own scrub.
uint32_t dropped_nonzero(const uint8_t* bp)
{
    uint32_t n = 0;
    for (uint32_t off = 0; off < 4096; off++)
        if (bp[off] && !is_kept(off) && !in(acpi_rsdp_addr, off))
            n++;
    return n;
}

// As a kernel proper reads the page: a set sentinel says the loader did not zero it, so every byte
// outside the kept fields (the high halves of the initrd and command-line fields among them) is
// dropped before anything is read from it. Returns whether the page was scrubbed.
bool scrub_unzeroed_page(uint8_t* bp)
{
    if (!bp[0x1ef])
        return false;
    for (uint32_t off = 0; off < 4096; off++)
        if (!is_kept(off))
            bp[off] = 0;
    return true;
}

uint32_t crc32(const uint8_t* p, uint64_t n)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xffffffffu;
    for (uint64_t i = 0; i < n; i++)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void report_header(const uint8_t* bp)
{
    tk_key_hex("sentinel", rd8(bp, 0x1ef));
    tk_key_hex("boot_flag", rd16(bp, 0x1fe));
    tk_key_begin("header");
    const uint8_t sig[5] = {bp[0x202], bp[0x203], bp[0x204], bp[0x205], 0};
    tk_put_escaped(sig, 4);
    tk_line_end();
    tk_key_hex("version", rd16(bp, 0x206));
    tk_key_hex("type_of_loader", rd8(bp, 0x210));
    tk_key_hex("loadflags", rd8(bp, 0x211));
    tk_key_hex("code32_start", rd32(bp, 0x214));
    tk_key_hex("kernel_alignment", rd32(bp, 0x230));
    tk_key_hex("relocatable_kernel", rd8(bp, 0x234));
    tk_key_hex("xloadflags", rd16(bp, 0x236));
    tk_key_hex("cmdline_size", rd32(bp, 0x238));
    tk_key_hex("payload_offset", rd32(bp, 0x248));
    tk_key_hex("payload_length", rd32(bp, 0x24c));
    tk_key_hex("pref_address", rd64(bp, 0x258));
    tk_key_hex("init_size", rd32(bp, 0x260));
    tk_key_hex("handover_offset", rd32(bp, 0x264));
    tk_key_hex("kernel_info_offset", rd32(bp, 0x268));
    tk_key_hex("acpi_rsdp_addr", rd64(bp, 0x70));
    tk_key_hex("ext_ramdisk_image", rd32(bp, 0xc0));
    tk_key_hex("ext_ramdisk_size", rd32(bp, 0xc4));
    tk_key_hex("ext_cmd_line_ptr", rd32(bp, 0xc8));
    tk_key_hex("cc_blob_address", rd32(bp, 0x13c));
    tk_key_hex("kbd_status", rd8(bp, 0x1eb));
    tk_key_dec("secure_boot", rd8(bp, 0x1ec));
    tk_key_dec("dropped_nonzero", dropped_nonzero(bp));
}

void report_cmdline(const uint8_t* bp)
{
    uint64_t addr = rd32(bp, 0x228) | uint64_t(rd32(bp, 0xc8)) << 32;
    tk_key_hex("cmdline_addr", addr);
    tk_key_begin("cmdline");
    if (addr)
        tk_put_escaped(phys_ptr(addr), 4096);
    tk_line_end();
}

void report_initrd(const uint8_t* bp)
{
    uint64_t addr = rd32(bp, 0x218) | uint64_t(rd32(bp, 0xc0)) << 32;
    uint64_t size = rd32(bp, 0x21c) | uint64_t(rd32(bp, 0xc4)) << 32;
    tk_key_hex("initrd_addr", addr);
    tk_key_hex("initrd_size", size);
    if (!addr || !size)
        return;
    // A wrong initrd field must end in a report, not in a fault or a read of many gigabytes.
    uint64_t end = tk_identity_end(bp);
    if (size > end || addr > end - size)
        tk_key_str("initrd_crc32", "unmapped");
    else
        tk_key_hex("initrd_crc32", crc32(phys_ptr(addr), size));
}

void report_e820(const uint8_t* bp)
{
    uint32_t n = rd8(bp, 0x1e8);
    tk_key_dec("e820_entries", n);
    for (uint32_t i = 0; i < n && i < 128; i++) {
        const uint8_t* e = bp + 0x2d0 + 20 * i;
        tk_key_indexed("e820", i);
        tk_put_hex(rd64(e, 0));
        tk_put_char(',');
        tk_put_hex(rd64(e, 8));
        tk_put_char(',');
        tk_put_dec(rd32(e, 16));
        tk_line_end();
    }
}

// Bounded walk: a cycle or a broken chain ends the report instead of hanging the kernel; a node
// outside the kernel's identity map is named and ends it too.
void report_setup_data(const uint8_t* bp)
{
    uint64_t node = rd64(bp, 0x250);
    uint32_t i = 0;
    for (; node && i < 64; i++) {
        if (!tk_node_mapped(bp, node)) {
            tk_key_hex("setup_data_unmapped", node);
            break;
        }
        const uint8_t* p = phys_ptr(node);
        tk_key_indexed("setup_data", i);
        tk_put_hex(rd32(p, 8));
        tk_put_char(',');
        tk_put_hex(rd32(p, 12));
        tk_put_char(',');
        tk_put_hex(node);
        tk_line_end();
        node = rd64(p, 0);
    }
    tk_key_dec("setup_data_count", i);
}

void report_screen_info(const uint8_t* bp)
{
    tk_key_hex("orig_x", rd8(bp, 0x00));
    tk_key_hex("orig_y", rd8(bp, 0x01));
    tk_key_hex("orig_video_mode", rd8(bp, 0x06));
    tk_key_dec("orig_video_cols", rd8(bp, 0x07));
    tk_key_dec("orig_video_lines", rd8(bp, 0x0e));
    tk_key_hex("orig_video_isVGA", rd8(bp, 0x0f));
    tk_key_hex("lfb_base", rd32(bp, 0x18) | uint64_t(rd32(bp, 0x3a)) << 32);
    tk_key_dec("lfb_width", rd16(bp, 0x12));
    tk_key_dec("lfb_height", rd16(bp, 0x14));
    tk_key_dec("lfb_depth", rd16(bp, 0x16));
    tk_key_dec("lfb_linelength", rd16(bp, 0x24));
    tk_key_hex("lfb_size", rd32(bp, 0x1c));
    tk_key_hex("capabilities", rd32(bp, 0x36));
}

void report_efi_info(const uint8_t* bp)
{
    tk_key_begin("efi_loader_signature");
    const uint8_t sig[5] = {bp[0x1c0], bp[0x1c1], bp[0x1c2], bp[0x1c3], 0};
    tk_put_escaped(sig, 4);
    tk_line_end();
    tk_key_hex("efi_systab", rd32(bp, 0x1c4) | uint64_t(rd32(bp, 0x1d8)) << 32);
    tk_key_hex("efi_memmap", rd32(bp, 0x1d0) | uint64_t(rd32(bp, 0x1dc)) << 32);
    tk_key_hex("efi_memmap_size", rd32(bp, 0x1d4));
    tk_key_hex("efi_memdesc_size", rd32(bp, 0x1c8));
    tk_key_hex("efi_memdesc_version", rd32(bp, 0x1cc));
}
} // namespace

bool tk_node_mapped(const uint8_t* bp, uint64_t node) { return node <= tk_identity_end(bp) - 16; }

// Everything the report reads must be identity-mapped: at least 4 GiB, more when RAM lies above.
uint64_t tk_identity_end(const uint8_t* bp)
{
    constexpr uint64_t cap = 32ull << 30;
    uint64_t end = 4ull << 30;
    uint32_t n = rd8(bp, 0x1e8);
    for (uint32_t i = 0; i < n && i < 128; i++) {
        const uint8_t* e = bp + 0x2d0 + 20 * i;
        uint64_t top = rd64(e, 0) + rd64(e, 8);
        if (top > end && top <= cap)
            end = top;
    }
    return (end + 0x1fffff) & ~uint64_t(0x1fffff);
}

void tk_report_boot_params(uint8_t* bp)
{
    report_header(bp);
    tk_key_dec("scrubbed", scrub_unzeroed_page(bp));
    report_cmdline(bp);
    report_initrd(bp);
    report_e820(bp);
    report_setup_data(bp);
    report_screen_info(bp);
    tk_report_devices(bp);
    report_efi_info(bp);
}
