// A 16550 UART model: the registers the boot code programs, the divisor latch with read-back,
// and a line status register whose transmitter-empty bit can be made slow or dead.
#pragma once

#include <stdint.h>

#include <string>

#include "tests/fakes/ports/port_bus.h"

namespace fake_ports {

class uart16550 : public device {
public:
    uint8_t in(uint16_t offset) override;
    void out(uint16_t offset, uint8_t value) override;

    std::string transmitted; // every byte written to the transmit register
    uint8_t ier = 0, fcr = 0, lcr = 0, mcr = 0;
    uint8_t dll = 0, dlm = 0; // divisor latch
    unsigned divisor_writes = 0;
    // Status reads before the transmitter reports empty, per byte; never_ready keeps it busy.
    unsigned busy_polls = 0;
    bool never_ready = false;
    unsigned lsr_reads = 0;

    [[nodiscard]] uint16_t divisor() const { return static_cast<uint16_t>(dlm << 8 | dll); }

private:
    unsigned polls_this_byte_ = 0;
};

} // namespace fake_ports
