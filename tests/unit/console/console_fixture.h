// A legacy-road console for tests: a boot-parameter page in the physical arena, a 16550 at 0x3f8,
// an 80 x 25 colour text screen at 0xb8000, and a clean fake processor.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "include/boot_params.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/ports/uart16550.h"

constexpr uint64_t page_phys = 0x90000;
constexpr uint64_t text_phys = 0xb8000;

// Sets the globals the console code reads and points them at fake memory and ports. Tests write
// through the console, then inspect uart or the screen through cell() and row().
class console_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_cpu::reset();
        fake_phys::reset();
        fake_ports::install();
        fake_ports::attach(0x3f8, 8, uart);
        page = phys_ptr<boot_params>(page_phys);
        active_boot_params = page;
        early_serial_port = 0x3f8;
        vga_crtc_port = 0x3d4;
        vga_text_base = text_phys;
        vga_cols = 80;
        vga_lines = 25;
    }
    // The globals outlive the test object, so they are cleared before its uart is destroyed.
    void TearDown() override
    {
        early_serial_port = 0;
        vga_cols = vga_lines = 0;
        active_boot_params = nullptr;
        fake_ports::uninstall();
    }

    static uint8_t* cell(int x, int y) { return phys_ptr<uint8_t>(text_phys + 2 * (y * 80 + x)); }
    static std::string row(int y)
    {
        std::string s;
        for (int x = 0; x < 80; ++x)
            s.push_back(static_cast<char>(*cell(x, y)));
        return s;
    }

    fake_ports::uart16550 uart;
    boot_params* page = nullptr;
};
