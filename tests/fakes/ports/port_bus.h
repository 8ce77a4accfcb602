// Fake port I/O behind port_io_table for host tests: every access is recorded, and devices
// (a 16550 UART, an i8254 timer) answer the ports they are attached at. Unclaimed ports read 0xff
// unless a value is set for them.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <vector>

namespace fake_ports {

enum class op { in, out, out_word };

struct access {
    op kind;
    uint16_t port;
    uint16_t value;
    bool operator==(const access&) const = default;
};

class device {
public:
    virtual ~device() = default;
    virtual uint8_t in(uint16_t offset) = 0;
    virtual void out(uint16_t offset, uint8_t value) = 0;
};

// Fills port_io_table with the recording accessors and forgets every device and every access.
void install();
// Leaves port_io_table empty, as the image starts.
void uninstall();

void attach(uint16_t base, uint16_t count, device& dev);
void set_value(uint16_t port, uint8_t value);

const std::vector<access>& log();
void clear_log();
// Accesses of one port, in order.
std::vector<access> log_of(uint16_t port);
bool touched(uint16_t first, uint16_t last);

} // namespace fake_ports
