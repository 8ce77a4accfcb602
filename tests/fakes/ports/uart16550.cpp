/*
 * Models the UART as stored registers, with bit 7 of lcr switching offsets 0 and 1 between the
 * divisor latch and the data and interrupt registers. Each transmitted byte restarts the count of
 * busy polls that line status reads use up.
 */
#include "tests/fakes/ports/uart16550.h"

namespace fake_ports {
namespace {

constexpr uint8_t lcr_dlab = 0x80;
constexpr uint8_t lsr_thre = 0x20;
constexpr uint8_t lsr_temt = 0x40;

} // namespace

uint8_t uart16550::in(uint16_t offset)
{
    const bool dlab = lcr & lcr_dlab;
    switch (offset) {
    case 0:
        return dlab ? dll : 0;
    case 1:
        return dlab ? dlm : ier;
    case 2:
        return 0x01; // no interrupt pending
    case 3:
        return lcr;
    case 4:
        return mcr;
    case 5: {
        ++lsr_reads;
        // With busy_polls at 2, the first two status reads for a byte return 0 and the third
        // returns 0x60.
        if (never_ready || polls_this_byte_ < busy_polls) {
            ++polls_this_byte_;
            return 0;
        }
        return lsr_thre | lsr_temt;
    }
    default:
        return 0;
    }
}

void uart16550::out(uint16_t offset, uint8_t value)
{
    const bool dlab = lcr & lcr_dlab;
    switch (offset) {
    case 0:
        if (dlab) {
            dll = value;
            ++divisor_writes;
        } else {
            transmitted.push_back(static_cast<char>(value));
            // Makes the next wait for an empty transmitter go through its busy polls again.
            polls_this_byte_ = 0;
        }
        return;
    case 1:
        if (dlab) {
            dlm = value;
            ++divisor_writes;
        } else {
            ier = value;
        }
        return;
    case 2:
        fcr = value;
        return;
    case 3:
        lcr = value;
        return;
    case 4:
        mcr = value;
        return;
    default:
        return;
    }
}

} // namespace fake_ports
