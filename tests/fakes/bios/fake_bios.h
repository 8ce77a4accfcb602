// A scripted BIOS and PC for the setup program's host tests: 1 MiB + 64 KiB of real-mode memory
// with an A20 mask, int 10h/15h/16h services, an 8042, port 0x92, UARTs, CPUID and MSRs.
// Code under test runs inside fake_bios::run(), which comes back when it halts or leaves real mode.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "image/setup/rm_platform.h"
#include "include/e820.h"

namespace fake_bios {

constexpr uint32_t MEMORY_SIZE = 0x110000;
constexpr uint32_t SMAP = 0x534d4150;

struct e820_reply {
    boot_e820_entry entry{};
    uint32_t next_ebx = 0; // continuation value returned with this entry
    bool carry = false;
    uint32_t eax = SMAP;
};

struct cpuid_leaf {
    uint32_t a = 0, b = 0, c = 0, d = 0;
};

struct port_event {
    bool out;
    uint16_t port;
    uint16_t value;
    bool operator==(const port_event&) const = default;
};

struct bios_call {
    uint8_t intno;
    rm_bios_regs in;
};

enum class stop { returned, halted, pm_jump };

struct vbe_mode {
    uint16_t attributes = 0x9b; // supported, BIOS output, colour, graphics, linear framebuffer
    uint16_t pitch = 0, x = 0, y = 0;
    uint8_t planes = 1, bpp = 0, model = 6, pages = 0;
    uint8_t masks[8] = {};
    uint32_t lfb = 0;
};

struct bios_text_mode {
    uint16_t cols, rows;
    bool graphics;
};

struct machine {
    std::vector<uint8_t> memory = std::vector<uint8_t>(MEMORY_SIZE);
    bool a20 = false;
    uint16_t ds = 0x1000, fs = 0, gs = 0;
    uint32_t esp = 0xfff0;
    std::vector<uint8_t> segment = std::vector<uint8_t>(0x10000); // the heap's bytes, by near offset

    // int 15h
    std::vector<e820_reply> e820; // a call with EBX = i answers e820[i]; beyond the end: carry
    int e820_calls = 0;
    bool e801_supported = false;
    uint16_t e801_ax = 0, e801_bx = 0, e801_cx = 0, e801_dx = 0;
    uint16_t ext88_ax = 0;
    bool ext88_carry = false;
    cpuid_leaf ist{};
    bool bios_a20_works = false;
    // int 16h
    uint8_t shift_flags = 0;
    // int 10h
    std::string screen; // teletype output
    uint8_t cursor_col = 0, cursor_row = 0, cursor_start = 6, cursor_end = 7;
    uint8_t video_mode = 3, video_page = 0;
    std::vector<bios_call> calls;
    uint8_t adapter = 2; // 0 CGA/MDA, 1 EGA, 2 VGA
    std::map<uint8_t, bios_text_mode> bios_modes = {{3, {80, 25, false}}, {7, {80, 25, false}}};
    std::vector<uint8_t> mode_sets; // AH=00h calls that took
    uint8_t set_cursor_col = 0xff, set_cursor_row = 0xff;
    bool vbe_present = false;
    uint16_t vbe_version = 0x0300, vbe_total_memory = 256;
    uint32_t vbe_capabilities = 0;
    bool vbe_dac_switchable = false, vbe_pm_interface = false;
    std::vector<std::pair<uint16_t, vbe_mode>> vbe_modes; // in the order of the BIOS's list
    // The mode list: at C000:0100, or in the controller block's reserved area (from offset 0x22, as
    // VBE 2.0 BIOSes place it); numbers beyond vbe_modes, then the 0xffff end marker unless left out.
    bool vbe_list_in_block = false;
    std::vector<uint16_t> vbe_list_extra;
    bool vbe_list_end_marker = true;
    uint16_t vbe_mode_set = 0;
    int vbe_mode_info_calls = 0;
    uint8_t crtc[32] = {}, attr[32] = {}, gfx[16] = {};
    uint8_t misc_output = 0x67;
    std::map<uint16_t, uint8_t> vga_index; // index register of the CRTC, attribute and graphics controllers
    // int 16h keys and the real-time clock (one tick of the seconds every four reads)
    std::vector<uint8_t> keys;
    size_t next_key = 0;
    bool key_typed = false;
    uint32_t rtc_reads = 0;

    // 8042 and port 0x92
    bool kbc_present = true;
    bool kbc_a20_works = false;
    int kbc_output_bytes = 0; // pending bytes in the output buffer
    int kbc_status_reads = 0;
    uint8_t kbc_command = 0;
    bool fast_a20_works = false;
    uint8_t port92 = 0;
    uint32_t io_delays = 0;

    // UARTs (any base) and the index/data pair at 0x2e/0x2f
    std::map<uint16_t, uint8_t> uart_lcr, uart_dll, uart_dlm;
    std::map<uint16_t, std::string> serial; // bytes written to each base with DLAB clear
    std::map<uint8_t, uint8_t> indexed_regs;
    uint8_t indexed_index = 0;
    std::vector<port_event> ports; // every port access but the delay port 0x80

    // processor
    bool cpuid_present = true;
    bool ac_toggles = true;
    bool fpu_present = true;
    uint32_t cr0 = 0x10;
    std::map<std::pair<uint32_t, uint32_t>, cpuid_leaf> cpuid;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    std::function<void(uint32_t, uint64_t)> on_wrmsr;

    // the switch
    std::vector<std::string> events; // cli, lidt, lgdt, far_call, pm_jump and the ports of the switch
    uint16_t idt_limit = 0xffff, gdt_limit = 0;
    uint32_t idt_base = 0xffffffff, gdt_base = 0;
    uint32_t far_call_target = 0;
    uint32_t pm_entry = 0, pm_page = 0;
    std::function<void()> realmode_hook;
};

machine& m();
void reset();
stop run(const std::function<void()>& code);

uint32_t linear(uint16_t seg, uint16_t off);
void poke(uint32_t linear, const void* data, size_t n);
void poke_string(uint32_t linear, const std::string& s);
uint8_t peek8(uint32_t linear);
uint32_t peek32(uint32_t linear);
// Host pointer behind a near offset the program handed out (rm_near_offset), or null.
void* near_pointer(uint16_t offset);

// Vendor, family/model signature and feature registers of a processor.
void set_cpu(const char* vendor, uint32_t leaf1_eax, uint32_t leaf1_edx, uint32_t ext_edx, uint32_t max_basic = 7,
             uint32_t max_ext = 0x80000008);

} // namespace fake_bios
