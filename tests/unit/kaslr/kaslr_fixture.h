// Placement tests: a boot-parameter page and command line in the physical arena, a UART for the
// warnings, a fresh placement state and boot heap, and a processor with RDRAND.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompressor/acpi.h"
#include "decompressor/console.h"
#include "decompressor/kaslr.h"
#include "include/boot_params.h"
#include "include/setup_data.h"
#include "lib/boot_heap.h"
#include "lib/cpu_features.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/ports/uart16550.h"

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

inline bool operator==(const slot_span& a, const slot_span& b) { return a.base == b.base && a.count == b.count; }

// Lets a failed span comparison print readable values; std::dec also takes the stream out of hex
// again.
inline std::ostream& operator<<(std::ostream& os, const slot_span& s)
{
    return os << "{0x" << std::hex << s.base << ", " << std::dec << s.count << "}";
}

class kaslr_test : public ::testing::Test {
protected:
    static constexpr uint64_t page_phys = 0x90000;
    static constexpr uint64_t cmdline_phys = 0x98000;

    // The order matters: the arena is reset before page points into it, and the port bus is
    // installed before the UART is attached to it.
    void SetUp() override
    {
        fake_cpu::reset();
        // Leaf 0 reports 1 as the highest leaf, which makes the feature bits of leaf 1 reachable.
        fake_cpu::set_cpuid(0, 0, {1, 0, 0, 0});
        fake_cpu::set_cpuid_bit(1, 0, 'c', 30, true); // RDRAND
        fake_cpu::set_cpuid_bit(1, 0, 'd', 4, true);  // time-stamp counter
        cpu_feature_words = {};
        cpu_feature_words_probed = 0;
        fake_phys::reset();
        fake_ports::install();
        fake_ports::attach(0x3f8, 8, uart);
        early_serial_port = 0x3f8;
        page = phys_ptr<boot_params>(page_phys);
        active_boot_params = page;
        placement = {};
        // The value that stands for no limit, for tests that call the option parser directly.
        placement.mem_limit = 1ull << 46;
        boot_heap_init();
        boot_heap_next = nullptr;
        boot_heap_live = 0;
    }
    // uart is destroyed with the fixture, so the bus that refers to it must not outlive the test.
    void TearDown() override
    {
        early_serial_port = 0;
        active_boot_params = nullptr;
        fake_ports::uninstall();
    }

    // The length includes the terminator, which ends the string in the arena.
    void set_cmdline(const char* text)
    {
        fake_phys::write(cmdline_phys, text, strlen(text) + 1);
        page->hdr.cmd_line_ptr = cmdline_phys;
    }
    // The entries must fit e820_table. A shorter second call leaves old entries behind the new
    // ones, and only e820_entries hides them.
    void e820(const std::vector<boot_e820_entry>& entries)
    {
        for (size_t i = 0; i < entries.size(); ++i)
            page->e820_table[i] = entries[i];
        page->e820_entries = static_cast<uint8_t>(entries.size());
    }
    // Writes the header alone, without payload; next is a physical address, with 0 for the last
    // node.
    static void node(uint64_t at, uint64_t next, uint32_t type, uint32_t len)
    {
        setup_data* n = phys_ptr<setup_data>(at);
        n->next = next;
        n->type = type;
        n->len = len;
    }
    // Copies only the first slot_span_count elements, the part of the array in use.
    std::vector<slot_span> spans() const
    {
        return std::vector<slot_span>(placement.spans, placement.spans + placement.slot_span_count);
    }

    fake_ports::uart16550 uart;
    boot_params* page = nullptr;
};
