// Fake devices and services for the stub's framebuffer, PCI, SMBIOS, Apple and key-wait steps:
// graphics output and UGA instances, PCI I/O functions with configuration space and ROM images,
// an SMBIOS table, Apple's set-OS protocol, console input, timer events, Stall and
// DisconnectController. reset_devices() (after fake_uefi::reset) installs the services.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "efistub/efi_pci.h"
#include "efistub/efi_smbios.h"
#include "efistub/efi_video.h"
#include "tests/fakes/uefi/fake_uefi.h"

namespace fake_uefi {

struct gop_mode {
    uint32_t width, height;
    int32_t format;
    EFI_PIXEL_BITMASK masks;
    uint32_t stride;
    bool query_fails;
};
struct gop {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info; // the current mode's
    std::vector<gop_mode> modes;
    std::deque<EFI_STATUS> set_script;
    std::vector<std::string> calls; // "query,N", "set,N"
    EFI_HANDLE handle;
};
// An instance on a new handle (with EFI_CONSOLE_OUT_DEVICE_GUID when console), in mode current.
gop* add_gop(const std::vector<gop_mode>& modes, uint32_t current, bool console = false,
             uint64_t framebuffer = 0x80000000);

struct uga {
    EFI_UGA_DRAW_PROTOCOL protocol;
    uint32_t width, height;
    EFI_STATUS status = EFI_SUCCESS;
    EFI_HANDLE handle;
};
// A UGA instance on a new handle, with a PCI I/O protocol on the same handle when on_pci.
uga* add_uga(uint32_t width, uint32_t height, bool on_pci);

struct pci_function {
    EFI_PCI_IO_PROTOCOL protocol;
    uint8_t config[256];
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    std::vector<uint8_t> rom;
    std::set<uint32_t> failing_reads; // configuration offsets whose reads fail
    bool location_fails = false, write_fails = false;
    std::vector<std::string> writes; // "offset,value"
    EFI_HANDLE handle;
};
pci_function* add_pci(uint16_t vendor, uint16_t device_id, uint16_t class_code, uint64_t bus, uint64_t device,
                      uint64_t function = 0);
// A ROM image of size bytes starting 55 aa, then a byte pattern.
void set_rom(pci_function* pci, size_t size);
uint16_t config16(const pci_function* pci, uint32_t offset);

struct smbios {
    EFI_SMBIOS_PROTOCOL protocol;
    std::vector<std::vector<uint8_t>> records; // formatted area and strings, double-zero ended
    std::vector<std::string> calls;            // "handle,type"
};
smbios* add_smbios();
// A System Information record whose product-name string number is product_number.
std::vector<uint8_t> system_information(const std::vector<std::string>& strings, uint8_t product_number);

struct apple_set_os {
    apple_set_os_protocol protocol;
    std::deque<EFI_STATUS> vendor_script, version_script;
    std::vector<std::string> calls; // "vendor:TEXT", "version:TEXT"
};
apple_set_os* add_apple_set_os(uint64_t version);

struct devices {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
    std::deque<EFI_INPUT_KEY> keys; // pending keys: WaitForEvent answers the key event first
    std::deque<EFI_STATUS> read_key_script;
    std::vector<uint64_t> timers; // relative trigger times (100 ns units) set
    std::vector<uint64_t> stalls; // microseconds
    std::vector<EFI_HANDLE> disconnected;
    int open_events = 0;
};
devices& dev();
void reset_devices();
// The system table gets (or loses) its console input.
void set_console_input(bool present);

} // namespace fake_uefi
