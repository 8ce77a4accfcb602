// Report of what the image hands over about devices: the framebuffer's colour layout and the
// non-zero bytes of screen_info, the SETUP_PCI option-ROM nodes, and the command registers of the
// PCI-to-PCI bridges as the kernel finds them (configuration mechanism 1, ports 0xcf8/0xcfc).
#include "testkernel/tk.h"

namespace {

// Prints device state as serial report lines, in three independent passes over the boot-parameter
// page and PCI configuration space. The first two passes read memory handed over by the loader:
// fixed offsets in the page, then the linked list that starts at offset 0x250. The third probes
// hardware through the config ports and prints what it finds without writing to any device
// register. Indexed lines are followed by a total, so a reader of the log can tell an empty result
// from a section that never ran.
constexpr uint32_t SETUP_PCI = 3;
constexpr uint16_t PCI_CONFIG_ADDRESS = 0xcf8, PCI_CONFIG_DATA = 0xcfc;
constexpr uint32_t PCI_CLASS_BRIDGE_PCI = 0x0604;
// Bridges on bus 8 and above are outside the scan and do not appear in the count.
constexpr uint32_t BRIDGE_SCAN_BUSES = 8;

inline uint32_t tk_inl(uint16_t port)
{
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

uint32_t pci_read32(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t offset)
{
    // Bit 31 enables the configuration cycle, and the register offset is cut to a dword boundary.
    // Bus 1, device 2, function 0, offset 4 gives 0x80011004. The address must be written before
    // the data port is read.
    tk_outl(PCI_CONFIG_ADDRESS, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (offset & 0xfc));
    return tk_inl(PCI_CONFIG_DATA);
}

void put_pair(const char* key, uint8_t size, uint8_t pos)
{
    tk_key_begin(key);
    tk_put_dec(size);
    tk_put_char(',');
    tk_put_dec(pos);
    tk_line_end();
}

void report_colours(const uint8_t* bp)
{
    put_pair("red", rd8(bp, 0x26), rd8(bp, 0x27));
    put_pair("green", rd8(bp, 0x28), rd8(bp, 0x29));
    put_pair("blue", rd8(bp, 0x2a), rd8(bp, 0x2b));
    put_pair("rsvd", rd8(bp, 0x2c), rd8(bp, 0x2d));
    tk_key_dec("pages", rd16(bp, 0x32));
    uint32_t nonzero = 0;
    for (uint32_t i = 0; i < 0x40; i++)
        if (bp[i])
            nonzero++;
    tk_key_dec("screen_info_nonzero", nonzero);
}

// SETUP_PCI nodes: header {next, type, len}, vendor, devid, pad, pcilen, segment, bus, device,
// function, then the ROM bytes.
void report_setup_pci(const uint8_t* bp)
{
    uint32_t count = 0;
    uint64_t node = rd64(bp, 0x250);
    // The step sits in the loop header, so the continue for other node types still moves on. The
    // mapping test runs before a node is dereferenced, and the limit of 64 ends a chain that loops
    // back on itself.
    for (uint32_t i = 0; node && tk_node_mapped(bp, node) && i < 64; i++, node = rd64(phys_ptr(node), 0)) {
        const uint8_t* p = phys_ptr(node);
        if (rd32(p, 8) != SETUP_PCI)
            continue;
        tk_key_indexed("setup_pci", count);
        tk_put_hex(rd16(p, 0x10));
        tk_put_char(',');
        tk_put_hex(rd16(p, 0x12));
        constexpr uint32_t wide_fields[] = {0x20, 0x28, 0x30, 0x38, 0x18}; // location, then pcilen
        for (uint32_t off : wide_fields) {
            tk_put_char(',');
            tk_put_hex(rd64(p, off));
        }
        tk_line_end();
        tk_key_indexed("setup_pci_rom", count);
        // The ROM bytes begin at 0x40; a ROM shorter than two bytes prints 0 instead of reading
        // past its end.
        tk_put_hex(rd64(p, 0x18) >= 2 ? rd16(p, 0x40) : 0);
        tk_line_end();
        tk_key_indexed("setup_pci_len", count);
        // The node's len leaves out its 16-byte header, so it covers the 48 bytes of fields from
        // 0x10 to 0x3f plus the ROM.
        tk_put(rd32(p, 12) == rd64(p, 0x18) + 48 ? "ok" : "bad");
        tk_line_end();
        count++;
    }
    tk_key_dec("setup_pci_count", count);
}

// Hexadecimal bus:device.function: bus 3, device 28, function 5 prints 03:1c.5.
void put_location(uint32_t bus, uint32_t dev, uint32_t fn)
{
    const char* digits = "0123456789abcdef";
    tk_put_char(digits[bus >> 4 & 15]);
    tk_put_char(digits[bus & 15]);
    tk_put_char(':');
    tk_put_char(digits[dev >> 4 & 15]);
    tk_put_char(digits[dev & 15]);
    tk_put_char('.');
    tk_put_char(digits[fn & 7]);
}

void report_bridges()
{
    uint32_t count = 0;
    for (uint32_t bus = 0; bus < BRIDGE_SCAN_BUSES; bus++)
        for (uint32_t dev = 0; dev < 32; dev++)
            for (uint32_t fn = 0; fn < 8; fn++) {
                uint32_t id = pci_read32(bus, dev, fn, 0);
                // A vendor ID of all ones means nothing answered. Without function 0 the whole
                // device is skipped, while a gap among the higher functions is stepped over.
                if ((id & 0xffff) == 0xffff) {
                    if (fn == 0)
                        break;
                    continue;
                }
                // The top half of register 0x08 holds class and subclass, so 0x06040001 matches
                // whatever its revision and programming interface.
                if (pci_read32(bus, dev, fn, 0x08) >> 16 == PCI_CLASS_BRIDGE_PCI) {
                    tk_key_indexed("pci_bridge", count);
                    put_location(bus, dev, fn);
                    tk_line_end();
                    tk_key_indexed("pci_bridge_cmd", count);
                    // The upper 16 bits of this register are the status word and are masked off.
                    tk_put_hex(pci_read32(bus, dev, fn, 0x04) & 0xffff);
                    tk_line_end();
                    count++;
                }
                // Functions above 0 exist only on multi-function devices (header type bit 7).
                if (fn == 0 && !(pci_read32(bus, dev, 0, 0x0c) >> 16 & 0x80))
                    break;
            }
    tk_key_dec("pci_bridge_count", count);
}

} // namespace

void tk_report_devices(const uint8_t* bp)
{
    report_colours(bp);
    report_setup_pci(bp);
    report_bridges();
}
