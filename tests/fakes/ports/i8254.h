// An i8254 timer model for the read-back command of counter 0: each latch answers with the next
// scripted status byte (bit 6 = null count) and the next count.
#pragma once

#include <stdint.h>

#include <deque>

#include "tests/fakes/ports/port_bus.h"

namespace fake_ports {

class i8254 : public device {
public:
    // Attach at port 0x40 with count 4 (0x40-0x43).
    uint8_t in(uint16_t offset) override;
    void out(uint16_t offset, uint8_t value) override;

    struct latch {
        uint8_t status;
        uint16_t count;
    };
    std::deque<latch> script;     // consumed one per read-back command
    latch fallback{0x36, 0x1234}; // once the script is empty
    unsigned read_backs = 0;
    unsigned other_commands = 0;

private:
    latch current_{};
    int next_byte_ = 3; // 0 status, 1 low, 2 high, 3 nothing latched
};

} // namespace fake_ports
