/*
 * Answers timer reads from a script: a read-back command at offset 3 latches the next entry, and
 * reads at offset 0 then step through it.
 */
#include "tests/fakes/ports/i8254.h"

namespace fake_ports {

uint8_t i8254::in(uint16_t offset)
{
    if (offset != 0 || next_byte_ == 3)
        return 0;
    // The fallback latch reads as 0x36, 0x34, 0x12, then 0 until the next read-back.
    const int byte = next_byte_++;
    if (byte == 0)
        return current_.status;
    if (byte == 1)
        return static_cast<uint8_t>(current_.count);
    next_byte_ = 3;
    return static_cast<uint8_t>(current_.count >> 8);
}

void i8254::out(uint16_t offset, uint8_t value)
{
    if (offset != 3)
        return;
    if (value != 0xc2) {
        ++other_commands;
        return;
    }
    ++read_backs;
    if (!script.empty()) {
        current_ = script.front();
        script.pop_front();
    } else {
        current_ = fallback;
    }
    next_byte_ = 0;
}

} // namespace fake_ports
