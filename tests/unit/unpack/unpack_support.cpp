#include "tests/unit/unpack/unpack_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "decompressor/console.h"
#include "lib/boot_heap.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/ports/uart16550.h"

std::vector<std::string> reported;

namespace {
fake_ports::uart16550 serial;
}

void record_error(const char* message) { reported.emplace_back(message); }

void reset_unpack_state()
{
    boot_heap_start = boot_heap_end = boot_heap_next = nullptr;
    boot_heap_live = 0;
    reported.clear();
    fake_cpu::reset();
    fake_ports::install();
    serial = fake_ports::uart16550{};
    fake_ports::attach(0x3f8, 8, serial);
    early_serial_port = 0x3f8;
    vga_cols = vga_lines = 0;
}

std::string last_fatal()
{
    const std::string head = "\r\n\r\n", tail = "\r\n\r\n -- System halted";
    const std::string& t = serial.transmitted;
    if (t.size() < head.size() + tail.size() || t.compare(0, head.size(), head) != 0 ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
        return "";
    std::string text;
    for (size_t i = head.size(); i < t.size() - tail.size(); i++)
        if (t[i] != '\r' || i + 1 >= t.size() || t[i + 1] != '\n')
            text.push_back(t[i]);
    return text;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<uint8_t>& testkernel_elf()
{
    static const std::vector<uint8_t> elf = read_file(TESTKERNEL_ELF);
    return elf;
}

const payload_result& testkernel_payload()
{
    static const payload_result result = [] {
        payload_result r;
        std::string error;
        if (!build_payload(testkernel_elf(), {}, r, error))
            throw std::runtime_error(error);
        return r;
    }();
    return result;
}

uint64_t reserved_size(uint64_t image_length, uint64_t memory_size)
{
    uint64_t n = image_length > memory_size ? image_length : memory_size;
    return (n + 0x1fffff) & ~uint64_t(0x1fffff);
}
