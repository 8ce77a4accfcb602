// Fuzz target of the setup program's readers of outside data, against the scripted BIOS:
// - the command-line lookups over a line anywhere in low memory (ending at a segment's end too),
//   checked against a plain word split of the same bytes;
// - the memory probes over E820 replies (entries, continuation values, carry, a wrong signature,
//   chains that never end) and E801h/88h values;
// - the check of the 32-bit entry's place against the initrd, the command line, a setup_data chain
//   in low memory (loops, nodes beyond reach, indirect blocks) and the RAM those probes report,
//   held to a plain overlap computation in 64 bits;
// - the video set-up over a VBE BIOS whose mode list and mode blocks come from the input, with a
//   mode number asked for on the line and keys typed at the menu.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Addresses and sizes around the places that matter (the first MiB, 16 MiB, the bundled kernel's
// place) and anywhere else.
uint64_t near_places(FuzzedDataProvider& in)
{
    static constexpr uint64_t PLACES[] = {0, 0x100000, 0x9fc00, 0x1000000, 0x1800000, 0x1847000, 0x7fe0000};
    // One byte picks the part; below 0xc0 it picks as it did before the place's check came, so the
    // older seeds still reach their part.
    const uint8_t part = in.ConsumeIntegral<uint8_t>();
    switch (part < 0xc0 ? part % 3 : 3) {
    case 0:
        return in.PickValueInArray(PLACES);
    case 1:
        return in.PickValueInArray(PLACES) + in.ConsumeIntegralInRange<int64_t>(-0x20000, 0x20000);
    case 2:
        return in.ConsumeIntegralInRange<uint64_t>(0, 0x8000000);
    default:
        return in.ConsumeIntegral<uint64_t>();
    }
}

uint64_t anywhere(FuzzedDataProvider& in) { return in.ConsumeIntegral<uint64_t>(); }

// E820 replies with addresses and sizes from pick, E801h and 88h answers.
void script_memory(FuzzedDataProvider& in, uint64_t (*pick)(FuzzedDataProvider&))
{
    fake_bios::machine& pc = fake_bios::m();
    const size_t replies = in.ConsumeIntegralInRange<size_t>(0, 140);
    for (size_t i = 0; i < replies; i++) {
        fake_bios::e820_reply r;
        r.entry.addr = pick(in);
        r.entry.size = pick(in);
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
    pc.ext88_carry = in.ConsumeBool();
}

// The KiB from 16 MiB on that E801h (an answer in range and not all zeros), else 88h (carry
// clear), tells; ~0 when neither does.
uint32_t expected_above16_k(const fake_bios::machine& pc)
{
    if (pc.e801_supported) {
        const bool swap = pc.e801_cx || pc.e801_dx;
        const uint16_t below = swap ? pc.e801_cx : pc.e801_ax, above = swap ? pc.e801_dx : pc.e801_bx;
        if (below <= 0x3c00 && (below || above))
            return uint32_t(above) * 64;
    }
    if (!pc.ext88_carry)
        return pc.ext88_ax > 0x3c00 ? pc.ext88_ax - 0x3c00u : 0;
    return ~0u;
}

void check_memory(FuzzedDataProvider& in)
{
    fake_bios::machine& pc = fake_bios::m();
    script_memory(in, anywhere);
    static uint32_t above16_k;
    FUZZ_CHECK(fake_bios::run([] { above16_k = rm_probe_memory_map(); }) == fake_bios::stop::returned);
    FUZZ_CHECK(above16_k == expected_above16_k(pc));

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

struct range64 {
    const char* what;
    uint64_t start, size;
};

// The place's reference check: the ranges in the order the program looks at them (a setup_data
// node is read where segment:offset reaches it below 1 MiB; of one beyond, only its header counts,
// and the walk ends there), each against [start, end) exactly; then the RAM.
std::string expected_stop(uint32_t above16_k)
{
    const setup_header& h = rm_boot_params.hdr;
    if (!h.init_size)
        return "";
    const uint32_t a = h.kernel_alignment;
    uint64_t start = uint32_t(h.code32_start + a - 1) & ~(a - 1);
    if (start < 0x1000000)
        start = 0x1000000;
    const uint64_t end = start + h.init_size;
    const uint64_t clip = 0xffffffff; // the program prints 32-bit values, ends clipped there

    // RAM from the place's start: the union of the e820 RAM entries, else 16 MiB + what E801h/88h told.
    uint64_t ram_end = clip;
    if (rm_boot_params.e820_entries) {
        ram_end = start;
        for (bool grew = true; grew;) {
            grew = false;
            for (int i = 0; i < rm_boot_params.e820_entries; i++) {
                const boot_e820_entry& e = rm_boot_params.e820_table[i];
                const uint64_t e_end = e.addr + e.size < e.addr ? ~uint64_t(0) : e.addr + e.size;
                if (e.type == E820_TYPE_RAM && e.addr <= ram_end && ram_end < e_end) {
                    ram_end = e_end;
                    grew = true;
                }
            }
        }
    } else if (above16_k != ~0u) {
        ram_end = 0x1000000 + uint64_t(above16_k) * 1024;
    }
    ram_end = std::min(ram_end, clip);
    char text[256];
    const auto not_enough = [&] {
        std::snprintf(text, sizeof text,
                      "\r\n\r\nNot enough memory: 0x%x bytes needed at 0x%x, RAM ends at 0x%x\r\n\r\n", h.init_size,
                      unsigned(start), unsigned(ram_end));
        return std::string(text) + " -- System halted";
    };
    // The place must end below 4 GiB.
    if (end >= clip)
        return not_enough();

    std::vector<range64> ranges = {{"initrd", h.ramdisk_image, h.ramdisk_size},
                                   {"command line", h.cmd_line_ptr, uint64_t(h.cmdline_size) + 1}};
    uint64_t node = h.setup_data;
    for (int n = 0; node && n < 4096; n++) {
        if (node > 0x100000 - 40) {
            ranges.push_back({"setup_data node", node, 16});
            break;
        }
        uint8_t bytes[40];
        for (int i = 0; i < 40; i++)
            bytes[i] = fake_bios::peek8(uint32_t(node) + i);
        uint64_t next, ind_len, ind_addr;
        uint32_t type, len, ind_type;
        std::memcpy(&next, bytes, 8);
        std::memcpy(&type, bytes + 8, 4);
        std::memcpy(&len, bytes + 12, 4);
        std::memcpy(&ind_type, bytes + 16, 4);
        std::memcpy(&ind_len, bytes + 24, 8);
        std::memcpy(&ind_addr, bytes + 32, 8);
        ranges.push_back({"setup_data node", node, uint64_t(len) + 16});
        if (type == SETUP_INDIRECT && len >= 24 && ind_type != SETUP_INDIRECT)
            ranges.push_back({"setup_data block", ind_addr, ind_len});
        node = next;
    }
    for (const range64& r : ranges) {
        // [r.start, r.start + r.size) meets [start, end), sizes taken without wrap-around
        const bool meets = r.size && r.start < end && (r.start >= start || start - r.start < r.size);
        if (!meets)
            continue;
        const uint64_t r_end = std::min<uint64_t>(r.size > ~0ull - r.start ? ~0ull : r.start + r.size, clip);
        std::snprintf(text, sizeof text,
                      "\r\n\r\nThe %s at 0x%x-0x%x lies where the kernel must be unpacked (0x%x-0x%x)\r\n\r\n", r.what,
                      unsigned(r.start), unsigned(r_end), unsigned(start), unsigned(end));
        return std::string(text) + " -- System halted";
    }
    return ram_end < end ? not_enough() : "";
}

// Somewhere a node may lie: in low memory, near the end of what the program reaches, or anywhere.
uint32_t node_place(FuzzedDataProvider& in)
{
    // One byte picks the part; below 0xc0 it picks as it did before the place's check came, so the
    // older seeds still reach their part.
    const uint8_t part = in.ConsumeIntegral<uint8_t>();
    switch (part < 0xc0 ? part % 3 : 3) {
    case 0:
        return 0x30000 + 0x100 * in.ConsumeIntegralInRange<uint32_t>(0, 7);
    case 1:
        return in.ConsumeIntegralInRange<uint32_t>(0x100000 - 0x40, 0x100000 + 0x10);
    case 2:
        return in.ConsumeIntegralInRange<uint32_t>(0x500, 0x10ffd8);
    default:
        return uint32_t(near_places(in));
    }
}

void check_run_area(FuzzedDataProvider& in)
{
    fake_bios::machine& pc = fake_bios::m();
    script_memory(in, near_places);
    setup_header& h = rm_boot_params.hdr;
    static constexpr uint32_t LOADS[] = {0x100000, 0x1000000, 0x2000000, 0x1100000};
    static constexpr uint32_t ALIGNS[] = {0x1000000, 0x200000, 0x1000, 0, 1};
    h.code32_start = in.ConsumeBool() ? in.PickValueInArray(LOADS) : in.ConsumeIntegral<uint32_t>();
    h.kernel_alignment = in.ConsumeBool() ? in.PickValueInArray(ALIGNS) : in.ConsumeIntegral<uint32_t>();
    h.init_size = in.ConsumeBool() ? 0x847000 : uint32_t(near_places(in));
    h.ramdisk_image = uint32_t(near_places(in));
    h.ramdisk_size = uint32_t(near_places(in));
    h.cmd_line_ptr = in.ConsumeBool() ? 0x20000 : uint32_t(near_places(in));
    h.cmdline_size = in.ConsumeBool() ? 0x7ff : in.ConsumeIntegral<uint32_t>();
    // A chain of nodes, each written where it lies (later ones may overwrite earlier ones).
    const int nodes = in.ConsumeIntegralInRange<int>(0, 6);
    std::vector<uint32_t> at(size_t(nodes) + 1);
    for (uint32_t& a : at)
        a = node_place(in);
    h.setup_data = nodes ? at[0] : in.ConsumeBool() ? 0 : near_places(in);
    for (int i = 0; i < nodes; i++) {
        if (at[size_t(i)] > fake_bios::MEMORY_SIZE - 40)
            continue;
        uint8_t bytes[40] = {};
        const uint64_t next = in.ConsumeIntegralInRange<int>(0, 3) ? (i + 1 < nodes ? at[size_t(i) + 1] : 0)
                              : in.ConsumeBool() ? at[size_t(in.ConsumeIntegralInRange<int>(0, nodes))]
                                                 : near_places(in);
        const uint32_t type = in.ConsumeBool() ? SETUP_INDIRECT : in.ConsumeIntegral<uint32_t>();
        const uint32_t len = in.ConsumeBool() ? 24 : uint32_t(near_places(in));
        const uint32_t ind_type = in.ConsumeBool()   ? SETUP_PCI
                                  : in.ConsumeBool() ? SETUP_INDIRECT
                                                     : in.ConsumeIntegral<uint32_t>();
        const uint64_t ind_len = near_places(in), ind_addr = near_places(in);
        std::memcpy(bytes, &next, 8);
        std::memcpy(bytes + 8, &type, 4);
        std::memcpy(bytes + 12, &len, 4);
        std::memcpy(bytes + 16, &ind_type, 4);
        std::memcpy(bytes + 24, &ind_len, 8);
        std::memcpy(bytes + 32, &ind_addr, 8);
        fake_bios::poke(at[size_t(i)], bytes, sizeof bytes);
    }
    static uint32_t above16_k;
    FUZZ_CHECK(fake_bios::run([] { above16_k = rm_probe_memory_map(); }) == fake_bios::stop::returned);
    pc.screen.clear();
    const std::string want = expected_stop(above16_k);
    const fake_bios::stop how = fake_bios::run([] { rm_check_run_area(above16_k); });
    FUZZ_CHECK(how == (want.empty() ? fake_bios::stop::returned : fake_bios::stop::halted));
    FUZZ_CHECK(pc.screen == want);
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
    const uint16_t requested = in.ConsumeBool() ? in.PickValueInArray(REQUESTS) : in.ConsumeIntegral<uint16_t>();
    rm_boot_params.hdr.vid_mode = requested;
    // Keys at the menu, then enough Enters to leave it with the current mode.
    const std::string keys = in.ConsumeRandomLengthString(12) + "\r\r\r\r";
    pc.keys.assign(keys.begin(), keys.end());
    FUZZ_CHECK(fake_bios::run([] { rm_video_setup(); }) == fake_bios::stop::returned);

    // The number is stored as asked for (a menu position or a rows/columns code too), unless the
    // menu came up and gave another.
    const bool menu = requested == VIDEO_ASK || pc.screen.find("Undefined video mode number") != std::string::npos;
    if (!menu)
        FUZZ_CHECK(rm_boot_params.hdr.vid_mode == requested);
    const screen_info& si = rm_boot_params.screen_info;
    if (si.orig_video_isVGA != 0x23)
        return;
    // A graphics mode: the one the BIOS was last asked to set, with its linear framebuffer, one it
    // lists as usable, described as it is.
    FUZZ_CHECK(pc.vbe_mode_set & 0x4000);
    const uint16_t number = pc.vbe_mode_set & ~0x4000;
    const fake_bios::vbe_mode* set = nullptr;
    for (const auto& [n, mode] : pc.vbe_modes)
        if (n == number && !set)
            set = &mode;
    FUZZ_CHECK(set && (set->attributes & 0x99) == 0x99);
    FUZZ_CHECK(si.lfb_width == set->x && si.lfb_height == set->y && si.lfb_depth == set->bpp);
    FUZZ_CHECK(si.lfb_linelength == set->pitch && si.lfb_base == set->lfb && si.pages == set->pages);
    FUZZ_CHECK(si.lfb_size == pc.vbe_total_memory);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    setup_program_start();
    // One byte picks the part; below 0xc0 it picks as it did before the place's check came, so the
    // older seeds still reach their part.
    const uint8_t part = in.ConsumeIntegral<uint8_t>();
    switch (part < 0xc0 ? part % 3 : 3) {
    case 0:
        check_cmdline(in);
        break;
    case 1:
        check_memory(in);
        break;
    case 2:
        check_video(in);
        break;
    default:
        check_run_area(in);
        break;
    }
    return 0;
}
