// Fuzz target of the setup program's readers of outside data, against the scripted BIOS:
// - the command-line lookups over a line anywhere in low memory (ending at a segment's end too),
//   checked against a plain word split of the same bytes;
// - the memory probes over E820 replies (entries, continuation values, carry, a wrong signature,
//   chains that never end) and E801h/88h values;
// - the video set-up over a VBE BIOS whose mode list and mode blocks come from the input, with a
//   mode number asked for on the line and keys typed at the menu.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/setup/rm_setup.h"
#include "image/setup/rm_video.h"
#include "tests/fakes/bios/fake_bios.h"
#include "tests/fakes/bios/setup_start.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

bool blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// The words of the line as the program can reach it: from its offset in its segment up to the
// terminator or the segment's end; each with its position (1 = the line's first byte).
std::vector<std::pair<int, std::string>> words(uint32_t cmdline)
{
    std::vector<std::pair<int, std::string>> out;
    const uint32_t seg = cmdline >> 4;
    std::string word;
    int start = 0;
    for (uint32_t off = cmdline & 0xf; off < 0x10000; off++) {
        const uint8_t c = fake_bios::peek8(seg * 16 + off);
        if (!c)
            break;
        if (blank(c)) {
            if (!word.empty())
                out.push_back({start, word});
            word.clear();
        } else {
            if (word.empty())
                start = int(off - (cmdline & 0xf)) + 1;
            word += char(c);
        }
    }
    if (!word.empty())
        out.push_back({start, word});
    return out;
}

void check_cmdline(FuzzedDataProvider& in)
{
    static const char* const NAMES[] = {"vga", "mem", "earlyprintk", "console", "quiet", "debug", "a", ""};
    static constexpr uint32_t PLACES[] = {0x20000, 0x9fff0, 0x1fff5, 0x10000};
    const uint32_t at =
        in.ConsumeBool() ? in.PickValueInArray(PLACES) : in.ConsumeIntegralInRange<uint32_t>(0x500, 0x9ffff);
    const std::string text = in.ConsumeRandomLengthString(600);
    // The line may run up to the end of memory the program can see, unterminated.
    const size_t room = fake_bios::MEMORY_SIZE - at;
    fake_bios::poke(at, text.data(), std::min(text.size(), room));
    if (text.size() < room)
        fake_bios::poke(at + uint32_t(text.size()), "", 1);
    const std::vector<std::pair<int, std::string>> line = words(at);
    for (int n = in.ConsumeIntegralInRange<int>(1, 4); n > 0; n--) {
        const std::string name = in.ConsumeBool() ? in.PickValueInArray(NAMES) : in.ConsumeRandomLengthString(6);
        // The program's names are words: no terminator or blank inside.
        if (std::any_of(name.begin(), name.end(), [](char c) { return !c || blank(uint8_t(c)); }))
            continue;
        // The value: the last word that is the name, '=' and the rest.
        int expected = -1;
        std::string value;
        int position = 0;
        for (const auto& [pos, w] : line) {
            if (w.size() > name.size() && w.compare(0, name.size(), name) == 0 && w[name.size()] == '=') {
                value = w.substr(name.size() + 1);
                expected = int(value.size());
            }
            if (w == name && !position)
                position = pos;
        }
        const int size = in.ConsumeIntegralInRange<int>(0, 40);
        std::vector<char> buf(size_t(size) + 1, '\x7f');
        const int got = rm_cmdline_option_value(at, name.c_str(), buf.data(), size);
        FUZZ_CHECK(got == expected);
        FUZZ_CHECK(buf[size_t(size)] == '\x7f'); // nothing past the buffer the caller gave
        if (size)
            FUZZ_CHECK(std::string(buf.data()) == value.substr(0, size_t(size) - 1));
        // An empty name never stands alone as a word.
        if (!name.empty())
            FUZZ_CHECK(rm_cmdline_option_flag(at, name.c_str()) == position);
    }
}

void check_memory(FuzzedDataProvider& in)
{
    fake_bios::machine& pc = fake_bios::m();
    const size_t replies = in.ConsumeIntegralInRange<size_t>(0, 140);
    for (size_t i = 0; i < replies; i++) {
        fake_bios::e820_reply r;
        r.entry.addr = in.ConsumeIntegral<uint64_t>();
        r.entry.size = in.ConsumeIntegral<uint64_t>();
        r.entry.type = in.ConsumeIntegralInRange<uint32_t>(0, 7);
        r.next_ebx = in.ConsumeIntegralInRange<int>(0, 15) ? uint32_t(i + 1 < replies ? i + 1 : 0)
                                                           : in.ConsumeIntegralInRange<uint32_t>(0, 150);
        r.carry = in.ConsumeIntegralInRange<int>(0, 31) == 0;
        r.eax = in.ConsumeIntegralInRange<int>(0, 31) ? fake_bios::SMAP : in.ConsumeIntegral<uint32_t>();
        pc.e820.push_back(r);
    }
    pc.e801_supported = in.ConsumeBool();
    pc.e801_ax = in.ConsumeIntegral<uint16_t>();
    pc.e801_bx = in.ConsumeIntegral<uint16_t>();
    pc.e801_cx = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint16_t>();
    pc.e801_dx = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint16_t>();
    pc.ext88_ax = in.ConsumeIntegral<uint16_t>();
    FUZZ_CHECK(fake_bios::run([] { rm_probe_memory_map(); }) == fake_bios::stop::returned);

    // The table: the replies in the order the continuation values name them, up to the page's
    // room, all dropped when one reply lacks the signature.
    std::vector<boot_e820_entry> expected;
    uint32_t ebx = 0;
    for (;;) {
        if (ebx >= pc.e820.size())
            break;
        const fake_bios::e820_reply& r = pc.e820[ebx];
        if (r.carry)
            break;
        if (r.eax != fake_bios::SMAP) {
            expected.clear();
            break;
        }
        expected.push_back(r.entry);
        ebx = r.next_ebx;
        if (!ebx || expected.size() == E820_MAX_ENTRIES_ZEROPAGE)
            break;
    }
    FUZZ_CHECK(rm_boot_params.e820_entries == expected.size());
    FUZZ_CHECK(expected.empty() ||
               std::memcmp(rm_boot_params.e820_table, expected.data(), expected.size() * sizeof(boot_e820_entry)) == 0);
    FUZZ_CHECK(pc.e820_calls <= int(E820_MAX_ENTRIES_ZEROPAGE));
    if (pc.e801_supported) {
        const uint16_t below = pc.e801_cx || pc.e801_dx ? pc.e801_cx : pc.e801_ax;
        const uint16_t above = pc.e801_cx || pc.e801_dx ? pc.e801_dx : pc.e801_bx;
        const uint32_t k = below < 0x3c00 ? below : below == 0x3c00 ? uint32_t(above) * 64 + 0x3c00 : 0;
        FUZZ_CHECK(rm_boot_params.alt_mem_k == k);
    } else {
        FUZZ_CHECK(rm_boot_params.alt_mem_k == 0);
    }
    FUZZ_CHECK(rm_boot_params.screen_info.ext_mem_k == pc.ext88_ax);
}

void check_video(FuzzedDataProvider& in)
{
    fake_bios::machine& pc = fake_bios::m();
    rm_heap_end = in.ConsumeBool() ? 0xc000 : in.ConsumeIntegralInRange<uint32_t>(RM_SEGMENT_END, 0xfe00);
    pc.video_mode = 3;
    const uint16_t cols = 80, height = 16;
    fake_bios::poke(0x44a, &cols, 2);
    pc.memory[0x484] = 24;
    fake_bios::poke(0x485, &height, 2);
    pc.adapter = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    pc.vbe_present = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    pc.vbe_version = in.ConsumeBool() ? 0x0300 : in.ConsumeIntegral<uint16_t>();
    pc.vbe_total_memory = in.ConsumeIntegral<uint16_t>();
    pc.vbe_capabilities = in.ConsumeIntegral<uint32_t>();
    pc.vbe_dac_switchable = in.ConsumeBool();
    pc.vbe_pm_interface = in.ConsumeBool();
    static constexpr uint16_t ATTRIBUTES[] = {0x9b, 0x0f, 0x99, 0x05, 0x1b, 0x9f, 0x00};
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 24); n > 0; n--) {
        fake_bios::vbe_mode mode;
        mode.attributes = in.ConsumeBool() ? in.PickValueInArray(ATTRIBUTES) : in.ConsumeIntegral<uint16_t>();
        mode.pitch = in.ConsumeIntegral<uint16_t>();
        mode.x = in.ConsumeIntegral<uint16_t>();
        mode.y = in.ConsumeIntegral<uint16_t>();
        mode.planes = in.ConsumeIntegralInRange<uint8_t>(0, 4);
        mode.bpp = in.ConsumeIntegral<uint8_t>();
        mode.model = in.ConsumeIntegralInRange<uint8_t>(0, 7);
        mode.pages = in.ConsumeIntegral<uint8_t>();
        for (uint8_t& m : mode.masks)
            m = in.ConsumeIntegral<uint8_t>();
        mode.lfb = in.ConsumeIntegral<uint32_t>();
        const uint16_t number =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0x100, 0x11f) : in.ConsumeIntegral<uint16_t>();
        pc.vbe_modes.push_back({number, mode});
    }
    static constexpr uint16_t REQUESTS[] = {VIDEO_NORMAL, VIDEO_EXTENDED, VIDEO_ASK, VIDEO_80x25, VIDEO_CURRENT_MODE,
                                            0x0f01,       0x0f07,         0x0300,    0x0317,      0x0301,
                                            0x0200};
    rm_boot_params.hdr.vid_mode = in.ConsumeBool() ? in.PickValueInArray(REQUESTS) : in.ConsumeIntegral<uint16_t>();
    // Keys at the menu, then enough Enters to leave it with the current mode.
    const std::string keys = in.ConsumeRandomLengthString(12) + "\r\r\r\r";
    pc.keys.assign(keys.begin(), keys.end());
    FUZZ_CHECK(fake_bios::run([] { rm_video_setup(); }) == fake_bios::stop::returned);

    const screen_info& si = rm_boot_params.screen_info;
    if (si.orig_video_isVGA != 0x23)
        return;
    // A graphics mode: one the BIOS lists as usable with a linear framebuffer, described as it is.
    const uint16_t number = uint16_t(rm_boot_params.hdr.vid_mode - 0x200);
    FUZZ_CHECK(rm_boot_params.hdr.vid_mode >= 0x200 && rm_boot_params.hdr.vid_mode < 0x400);
    const fake_bios::vbe_mode* set = nullptr;
    for (const auto& [n, mode] : pc.vbe_modes)
        if (n == number && !set)
            set = &mode;
    FUZZ_CHECK(set && (set->attributes & 0x99) == 0x99 && pc.vbe_mode_set == (number | 0x4000));
    FUZZ_CHECK(si.lfb_width == set->x && si.lfb_height == set->y && si.lfb_depth == set->bpp);
    FUZZ_CHECK(si.lfb_linelength == set->pitch && si.lfb_base == set->lfb && si.pages == set->pages);
    FUZZ_CHECK(si.lfb_size == pc.vbe_total_memory);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    setup_program_start();
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        check_cmdline(in);
        break;
    case 1:
        check_memory(in);
        break;
    default:
        check_video(in);
        break;
    }
    return 0;
}
