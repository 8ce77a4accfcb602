// The firmware's PCI I/O protocol and the SETUP_PCI node that hands a device's option ROM to
// the kernel.
#pragma once

#include "efistub/efi.h"

enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
};

struct EFI_PCI_IO_PROTOCOL;
using EFI_PCI_IO_CONFIG_ACCESS = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, uint32_t, UINTN,
                                                     void*);

struct EFI_PCI_IO_PROTOCOL {
    EFI_UNUSED_SLOT PollMem;
    EFI_UNUSED_SLOT PollIo;
    EFI_UNUSED_SLOT MemRead;
    EFI_UNUSED_SLOT MemWrite;
    EFI_UNUSED_SLOT IoRead;
    EFI_UNUSED_SLOT IoWrite;
    EFI_PCI_IO_CONFIG_ACCESS PciRead;
    EFI_PCI_IO_CONFIG_ACCESS PciWrite;
    EFI_UNUSED_SLOT CopyMem;
    EFI_UNUSED_SLOT Map;
    EFI_UNUSED_SLOT Unmap;
    EFI_UNUSED_SLOT AllocateBuffer;
    EFI_UNUSED_SLOT FreeBuffer;
    EFI_UNUSED_SLOT Flush;
    EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL*, UINTN*, UINTN*, UINTN*, UINTN*);
    EFI_UNUSED_SLOT Attributes;
    EFI_UNUSED_SLOT GetBarAttributes;
    EFI_UNUSED_SLOT SetBarAttributes;
    uint64_t RomSize;
    void* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PciRead) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PciWrite) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// Configuration-space fields the stub reads and writes.
constexpr uint32_t PCI_VENDOR_ID = 0x00;
constexpr uint32_t PCI_DEVICE_ID = 0x02;
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint32_t PCI_CLASS_DEVICE = 0x0a;
constexpr uint16_t PCI_COMMAND_MASTER = 0x4;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

// A SETUP_PCI node of the setup_data chain: one device's option ROM.
struct [[gnu::packed]] pci_setup_rom {
    uint64_t next;
    uint32_t type;
    uint32_t len; // bytes after the 16-byte setup_data header
    uint16_t vendor;
    uint16_t devid;
    uint32_t _zero;
    uint64_t pcilen;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t romdata[];
};
static_assert(offsetof(pci_setup_rom, vendor) == 0x10);
static_assert(offsetof(pci_setup_rom, devid) == 0x12);
static_assert(offsetof(pci_setup_rom, pcilen) == 0x18);
static_assert(offsetof(pci_setup_rom, segment) == 0x20);
static_assert(offsetof(pci_setup_rom, function) == 0x38);
static_assert(offsetof(pci_setup_rom, romdata) == 0x40);

constexpr uint64_t PCI_ROM_MAX_SIZE = 0x1000000;

enum class pci_list_failure { none, query, allocate, fetch };
// The handles holding PCI I/O, in a pool list the caller frees: true with *handles and *count set.
// Otherwise *status is the failing answer and *failure says which step gave it: the size query
// (whatever it answered but a buffer-too-small), the allocation (its message is printed here) or
// the fetch into the list (the list is freed here).
[[nodiscard]] bool efi_pci_io_handles(EFI_HANDLE** handles, UINTN* count, EFI_STATUS* status,
                                      pci_list_failure* failure);
