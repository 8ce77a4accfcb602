/*
 * Sends the accessors in port_io_table to one shared record of attached devices, preset values and
 * logged accesses. A byte read asks the device covering the port, then the preset values, and
 * otherwise yields 0xff; a byte write goes to the covering device, if there is one. Call install
 * before attach or set_value, since it replaces the whole record.
 */
#include "tests/fakes/ports/port_bus.h"

#include "decompressor/port_io.h"

namespace fake_ports {
namespace {

struct mapping {
    uint16_t base;
    uint16_t count;
    device* dev;
};

struct bus {
    std::vector<mapping> devices;
    std::map<uint16_t, uint8_t> values;
    std::vector<access> accesses;
};

bus& the_bus()
{
    static bus b;
    return b;
}

const mapping* find(uint16_t port)
{
    for (const mapping& m : the_bus().devices) {
        // The first test rules out a negative difference, which would pass the second. With base
        // 0x40 and count 4, port 0x43 matches and 0x44 does not; where ranges overlap, the earlier
        // attachment wins.
        if (port >= m.base && port - m.base < m.count)
            return &m;
    }
    return nullptr;
}

uint8_t fake_in(uint16_t port)
{
    uint8_t value = 0xff;
    if (const mapping* m = find(port))
        value = m->dev->in(static_cast<uint16_t>(port - m->base));
    else if (auto it = the_bus().values.find(port); it != the_bus().values.end())
        value = it->second;
    // Logged after the device has answered, because the entry holds the value read.
    the_bus().accesses.push_back({op::in, port, value});
    return value;
}

void fake_out(uint8_t value, uint16_t port)
{
    the_bus().accesses.push_back({op::out, port, value});
    if (const mapping* m = find(port))
        m->dev->out(static_cast<uint16_t>(port - m->base), value);
}

// Word writes are only logged; no device sees them.
void fake_out_word(uint16_t value, uint16_t port) { the_bus().accesses.push_back({op::out_word, port, value}); }

} // namespace

void install()
{
    the_bus() = bus{};
    port_io_table.in_byte = fake_in;
    port_io_table.out_byte = fake_out;
    port_io_table.out_word = fake_out_word;
}

void uninstall()
{
    the_bus() = bus{};
    port_io_table = {};
}

// Keeps the address of dev, so the device must outlive its attachment.
void attach(uint16_t base, uint16_t count, device& dev) { the_bus().devices.push_back({base, count, &dev}); }

void set_value(uint16_t port, uint8_t value) { the_bus().values[port] = value; }

const std::vector<access>& log() { return the_bus().accesses; }

void clear_log() { the_bus().accesses.clear(); }

std::vector<access> log_of(uint16_t port)
{
    std::vector<access> out;
    for (const access& a : the_bus().accesses) {
        if (a.port == port)
            out.push_back(a);
    }
    return out;
}

bool touched(uint16_t first, uint16_t last)
{
    for (const access& a : the_bus().accesses) {
        if (a.port >= first && a.port <= last)
            return true;
    }
    return false;
}

} // namespace fake_ports
