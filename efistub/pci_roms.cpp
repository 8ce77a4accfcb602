// The option ROM of every PCI device the firmware holds one for, copied into a SETUP_PCI node
// and appended to the setup_data chain: after boot services the kernel cannot ask for them.
// Nothing here stops the boot.
#include "efistub/efi_pci.h"
#include "efistub/stub.h"
#include "include/setup_data.h"
#include "lib/string.h"

namespace {

// A filled node for the device, or null (a message tells why, except for a failed GetLocation).
pci_setup_rom* copy_rom(EFI_PCI_IO_PROTOCOL* pci)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    pci_setup_rom* rom = nullptr;
    if (bs->AllocatePool(EfiLoaderData, sizeof *rom + pci->RomSize, reinterpret_cast<void**>(&rom)) != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    memset(rom, 0, sizeof *rom);
    rom->type = SETUP_PCI;
    rom->len = static_cast<uint32_t>(sizeof *rom - SETUP_DATA_HEADER_SIZE + pci->RomSize);
    rom->pcilen = pci->RomSize;
    uint16_t vendor = 0, devid = 0;
    if (pci->PciRead(pci, EfiPciIoWidthUint16, PCI_VENDOR_ID, 1, &vendor) != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to read rom->vendor\n");
        (void)bs->FreePool(rom);
        return nullptr;
    }
    rom->vendor = vendor;
    if (pci->PciRead(pci, EfiPciIoWidthUint16, PCI_DEVICE_ID, 1, &devid) != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to read rom->devid\n");
        (void)bs->FreePool(rom);
        return nullptr;
    }
    rom->devid = devid;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        (void)bs->FreePool(rom);
        return nullptr;
    }
    rom->segment = segment;
    rom->bus = bus;
    rom->device = device;
    rom->function = function;
    memcpy(rom->romdata, pci->RomImage, pci->RomSize);
    return rom;
}

} // namespace

void efi_setup_pci_roms(boot_params* params)
{
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    EFI_STATUS status;
    pci_list_failure failure;
    if (!efi_pci_io_handles(&handles, &count, &status, &failure))
        return;
    EFI_BOOT_SERVICES* bs = efi_bs();
    setup_data* tail = nullptr;
    if (!efi_setup_data_tail(params, &tail)) { // no end to append the ROMs at
        (void)efi_bs()->FreePool(handles);
        return;
    }
    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL* pci = nullptr;
        if (bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pci)) != EFI_SUCCESS ||
            !pci)
            continue;
        if (pci->RomSize == 0 || pci->RomSize > PCI_ROM_MAX_SIZE || !pci->RomImage)
            continue;
        pci_setup_rom* rom = copy_rom(pci);
        if (!rom)
            continue;
        if (tail)
            tail->next = efi_addr(rom);
        else
            params->hdr.setup_data = efi_addr(rom);
        tail = reinterpret_cast<setup_data*>(rom);
    }
    (void)bs->FreePool(handles);
}
