// Fuzz target of the command-line routines of lib/: the two lookups over a line in physical memory
// that ends at an inaccessible page (with and without a terminator inside the 64 KiB window), and
// the parsing helpers over an exactly sized heap copy.
//
// Input: byte 0 selects the layout (bit 0: no terminator, the window filled up to the guard page;
// bits 1-3: a known option name to look up besides the input's own; bits 4-7: the line's offset
// modulo 16), byte 1 the length of the input's name (bits 0-4) and the value buffer's size (bits
// 5-7), then that name, then the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor/console.h"
#include "decompressor/serial_setup.h"
#include "include/boot_params.h"
#include "lib/cmdline.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

constexpr uint64_t PAGE_AT = 0x7000;
constexpr uint64_t GUARD_AT = 0x40000; // the window of a line starting at 0x30000 ends here
constexpr uint64_t WINDOW_AT = GUARD_AT - CMDLINE_SCAN_WINDOW;

const char* const known_names[] = {"nokaslr",     "console", "earlyprintk", "acpi_rsdp",
                                   "mem_encrypt", "no5lvl",  "acpi",        ""};

const int buffer_sizes[8] = {1, 2, 4, 8, 19, 32, 64, 256};

bool lookup_blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// Places the line; returns its physical address and the bytes readable from there to the guard.
uint64_t place_line(const uint8_t* line, size_t len, bool unterminated, unsigned offset, uint64_t& readable)
{
    static bool guarded = false;
    if (!guarded) {
        fake_phys::protect(GUARD_AT, 4096);
        guarded = true;
    }
    uint64_t at;
    if (unterminated) {
        // The window from a line at 16n + offset ends at GUARD_AT: fill all of it, the line repeated.
        at = WINDOW_AT + offset;
        readable = GUARD_AT - at;
        uint8_t* p = phys_ptr<uint8_t>(at);
        if (!len) {
            std::memset(p, 'x', readable);
        } else {
            uint64_t filled = std::min<uint64_t>(len, readable);
            std::memcpy(p, line, filled);
            for (; filled < readable; filled *= 2)
                std::memcpy(p + filled, p, std::min(filled, readable - filled));
        }
    } else {
        // Line and terminator end right below the guard page, whatever the window says.
        len = std::min<size_t>(len, CMDLINE_SCAN_WINDOW - 16);
        at = GUARD_AT - len - 1;
        readable = len + 1;
        std::memcpy(phys_ptr<uint8_t>(at), line, len);
        *phys_ptr<uint8_t>(at + len) = 0;
    }
    return at;
}

// The line's bytes the lookups may see: up to the terminator or the end of the window.
std::string visible_line(uint64_t at, uint64_t readable)
{
    const char* p = phys_ptr<const char>(at);
    return std::string(p, strnlen(p, readable));
}

void check_flag(const std::string& line, const char* name, int position)
{
    FUZZ_CHECK(position >= 0);
    if (!position)
        return;
    const size_t start = size_t(position) - 1, len = std::strlen(name);
    FUZZ_CHECK(start + len <= line.size());
    FUZZ_CHECK(line.compare(start, len, name) == 0);
    FUZZ_CHECK(start == 0 || lookup_blank(uint8_t(line[start - 1])));
    // A word cut by the window's end (or the terminator) only counts when it ends there.
    FUZZ_CHECK(start + len == line.size() || lookup_blank(uint8_t(line[start + len])));
}

void check_value(const std::string& line, const char* name, int result, const char* buffer, int size)
{
    if (result < 0)
        return;
    const std::string value(buffer, strnlen(buffer, size_t(size)));
    FUZZ_CHECK(value.size() < size_t(size));
    FUZZ_CHECK(value.size() == std::min<size_t>(size_t(result), size_t(size) - 1));
    const std::string word = std::string(name) + "=" + value;
    FUZZ_CHECK(line.find(word) != std::string::npos);
}

void run_lookups(uint64_t at, uint64_t readable, const char* name, int size)
{
    const std::string line = visible_line(at, readable);
    check_flag(line, name, scan_option_flag(at, name));
    std::vector<char> buffer(size_t(size), '\x55'); // exactly sized: ASan sees a write past it
    const int result = scan_option_value(at, name, buffer.data(), size);
    check_value(line, name, result, buffer.data(), size);
    // A size of 0 leaves the buffer alone; the length is still reported.
    char untouched = '\x55';
    FUZZ_CHECK(scan_option_value(at, name, &untouched, 0) == result);
    FUZZ_CHECK(untouched == '\x55');
}

// earlyprintk= and console= as the decompressor reads them: a UART is programmed only at a port
// whose low 16 bits are not 0, and no other port is touched.
void run_serial_setup()
{
    fake_cpu::reset();
    fake_ports::install();
    early_serial_port = 0;
    setup_early_serial();
    const uint16_t base = uint16_t(early_serial_port);
    if (early_serial_port)
        FUZZ_CHECK(base != 0);
    for (const fake_ports::access& a : fake_ports::log())
        FUZZ_CHECK(early_serial_port && uint16_t(a.port - base) < 8);
    // console= without a rate reads the UART's divisor latch: those reads may come before the port is set.
    early_serial_port = 0;
    fake_ports::uninstall();
}

// The splitter loop as its callers run it: every word cut, each within the copy, always progressing.
void run_splitter(std::vector<char>& copy)
{
    char* const begin = copy.data();
    char* const end = begin + copy.size(); // one past the terminator
    char* p = skip_blank_chars(begin);
    while (*p) {
        char* param;
        char* val;
        char* next = split_next_param(p, &param, &val);
        FUZZ_CHECK(next > p && next < end);
        FUZZ_CHECK(param >= begin && param < end);
        FUZZ_CHECK(!val || (val >= begin && val < end));
        p = next;
    }
}

void run_numbers(const std::vector<char>& text)
{
    char* end = nullptr;
    (void)parse_size_suffix(text.data(), &end);
    FUZZ_CHECK(end >= text.data() && end < text.data() + text.size());
    for (int capacity : {0, 1, 4, 16}) {
        std::vector<int> array(size_t(capacity ? capacity : 1), 0);
        char* after = parse_int_list(text.data(), capacity, array.data());
        FUZZ_CHECK(after >= text.data() && after < text.data() + text.size());
    }
    char* position = const_cast<char*>(text.data());
    int value;
    while (parse_int_item(&position, &value) == 2)
        FUZZ_CHECK(position < text.data() + text.size());
}

void run_list(const std::vector<char>& list, const char* item) { (void)option_list_contains(list.data(), item); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const bool unterminated = data[0] & 1;
    const unsigned offset = data[0] >> 4;
    size_t name_len = std::min<size_t>(data[1] & 31, size - 2);
    std::string name(reinterpret_cast<const char*>(data + 2), name_len);
    name = name.c_str(); // a name is a C string
    const uint8_t* line = data + 2 + name_len;
    const size_t line_len = size - 2 - name_len;

    uint64_t readable;
    const uint64_t at = place_line(line, line_len, unterminated, offset, readable);
    const int buffer_size = buffer_sizes[data[1] >> 5];
    run_lookups(at, readable, name.c_str(), buffer_size);
    // A full window is 64 KiB per scan: one name there, the known one too only on short lines.
    if (!unterminated) {
        run_lookups(at, readable, known_names[(data[0] >> 1) & 7], buffer_size);
        // The same through the boot-parameter page, as the decompressor asks.
        static boot_params* const page = phys_ptr<boot_params>(PAGE_AT);
        page->hdr.cmd_line_ptr = uint32_t(at);
        page->ext_cmd_line_ptr = 0;
        active_boot_params = page;
        char buffer[32], direct[32];
        FUZZ_CHECK(cmdline_option_value(name.c_str(), buffer, sizeof buffer) ==
                   scan_option_value(at, name.c_str(), direct, sizeof direct));
        FUZZ_CHECK(cmdline_option_flag(name.c_str()) == scan_option_flag(at, name.c_str()));
        run_serial_setup();
        active_boot_params = nullptr;
    }

    // The helpers work on copies of the line: exactly sized, so ASan sees every byte past the end.
    std::string text = visible_line(at, std::min<uint64_t>(readable, line_len + 1));
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    run_numbers(copy);
    run_list(copy, name.c_str());
    run_splitter(copy);
    return 0;
}
