// A simulated TDX guest for tests of code that prints: every port access after the native
// accessors are installed goes through the fake TDX module, where the test reads it back.
#pragma once

#include <string>

#include "include/cpu.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/tdx/fake_tdx.h"

namespace entry_test {

// A clean processor and arena, the TDX signature in CPUID, a UART whose transmitter is always ready.
inline void tdx_guest_reset()
{
    constexpr cpuid_regs tdx_signature{0x7fffffff, 0x65746e49, 0x20202020, 0x5844546c};
    fake_cpu::reset();
    fake_phys::reset();
    fake_ports::uninstall();
    fake_tdx::reset();
    fake_cpu::set_cpuid(0x21, 0, tdx_signature);
    fake_tdx::module().port_values[0x3fd] = 0x60;
}

// Bytes sent to COM1's data port while its divisor latch was off, carriage returns kept.
inline std::string tdx_serial_text()
{
    std::string text;
    bool dlab = false;
    for (const auto& a : fake_tdx::module().io) {
        if (a.out && a.port == 0x3fb)
            dlab = a.value & 0x80;
        else if (a.out && a.port == 0x3f8 && !dlab)
            text += static_cast<char>(a.value);
    }
    return text;
}

} // namespace entry_test
