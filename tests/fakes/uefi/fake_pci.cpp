// Fake PCI I/O functions: configuration space, location and ROM image.
#include <cstring>
#include <memory>

#include "tests/fakes/uefi/fake_devices.h"

namespace fake_uefi {

namespace {

// The low two bits are the power of two, so widths 0 to 3 mean 1, 2, 4 and 8 bytes; the mask gives
// the FIFO and fill variants the same sizes.
size_t width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) { return size_t(1) << (width & 3); }

// Logs a configuration access; false with *status set when it is scripted or out of range (and
// *status = EFI_DEVICE_ERROR ready for the caller's own failures when it returns true).
bool config_access(const char* name, const pci_function* p, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                   UINTN count, size_t* n, EFI_STATUS* status)
{
    if (enter(name, std::to_string(offset), status))
        return false;
    *n = width_bytes(width) * count;
    *status = EFI_DEVICE_ERROR;
    // Four bytes at offset 252 end at 256 and pass; at offset 254 they end at 258 and are refused.
    return offset + *n <= sizeof p->config;
}

EFIAPI EFI_STATUS pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                           void* buffer)
{
    // The protocol is the first member of pci_function, so the This pointer is also the address of
    // the record.
    auto* p = reinterpret_cast<pci_function*>(self);
    size_t n = 0;
    EFI_STATUS status;
    // failing_reads is matched against the starting offset only; status then still holds the
    // EFI_DEVICE_ERROR left by config_access.
    if (!config_access("PciRead", p, width, offset, count, &n, &status) || p->failing_reads.count(offset))
        return status;
    std::memcpy(buffer, p->config + offset, n);
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                            void* buffer)
{
    auto* p = reinterpret_cast<pci_function*>(self);
    size_t n = 0;
    EFI_STATUS status;
    // Checked before the copy, so a refused write changes neither config nor writes.
    if (!config_access("PciWrite", p, width, offset, count, &n, &status) || p->write_fails)
        return status;
    std::memcpy(p->config + offset, buffer, n);
    char text[32];
    // Formatted from config after the copy: a 16-bit write of 0x0103 at offset 4 is logged as
    // "4,0x103".
    std::snprintf(text, sizeof text, "%u,%#x", offset, n == 2 ? config16(p, offset) : p->config[offset]);
    p->writes.push_back(text);
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function)
{
    auto* p = reinterpret_cast<pci_function*>(self);
    EFI_STATUS status;
    if (enter("GetLocation", "", &status))
        return status;
    if (p->location_fails)
        return EFI_DEVICE_ERROR;
    *segment = p->segment;
    *bus = p->bus;
    *device = p->device;
    *function = p->function;
    return EFI_SUCCESS;
}

} // namespace

uint16_t config16(const pci_function* p, uint32_t offset)
{
    return static_cast<uint16_t>(p->config[offset] | p->config[offset + 1] << 8);
}

pci_function* add_pci(uint16_t vendor, uint16_t device_id, uint16_t class_code, uint64_t bus, uint64_t device,
                      uint64_t function)
{
    auto p = std::make_shared<pci_function>();
    // Keeps the record alive once p goes out of scope; the returned pointer is borrowed from this
    // list.
    fw().owned.push_back(p);
    p->protocol = {};
    p->protocol.PciRead = pci_read;
    p->protocol.PciWrite = pci_write;
    p->protocol.GetLocation = get_location;
    std::memset(p->config, 0, sizeof p->config);
    auto put16 = [&](uint32_t offset, uint16_t v) {
        p->config[offset] = static_cast<uint8_t>(v);
        p->config[offset + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(PCI_VENDOR_ID, vendor);
    put16(PCI_DEVICE_ID, device_id);
    put16(PCI_CLASS_DEVICE, class_code);
    put16(PCI_COMMAND, 0x0107);
    p->bus = bus;
    p->device = device;
    p->function = function;
    p->handle = add_handle();
    install(p->handle, EFI_PCI_IO_PROTOCOL_GUID, &p->protocol);
    return p.get();
}

void set_rom(pci_function* p, size_t size)
{
    p->rom.resize(size);
    // The pattern wraps at 256: byte 36 is 255 and byte 37 is 6.
    for (size_t i = 0; i < size; i++)
        p->rom[i] = static_cast<uint8_t>(i * 7 + 3);
    if (size >= 2) {
        p->rom[0] = 0x55;
        p->rom[1] = 0xaa;
    }
    // RomImage points into rom, so resize the image through set_rom, which refreshes both fields.
    // A size of 0 leaves a null image.
    p->protocol.RomSize = size;
    p->protocol.RomImage = size ? p->rom.data() : nullptr;
}

} // namespace fake_uefi
