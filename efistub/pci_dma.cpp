// On request (efi=disable_early_pci_dma), before the final memory map: the firmware's drivers are
// disconnected from the devices behind bridges (display controllers keep theirs), then bus
// mastering is switched off on every PCI-to-PCI bridge. Nothing here stops the boot.
#include "efistub/efi_pci.h"
#include "efistub/stub.h"

namespace {

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    if (efi_bs()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pci)) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

void disconnect_if_behind_bridge(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    UINTN segment, bus, device, function;
    if (!pci || pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    uint16_t class_code = 0;
    if (pci->PciRead(pci, EfiPciIoWidthUint16, PCI_CLASS_DEVICE, 1, &class_code) != EFI_SUCCESS ||
        class_code == PCI_CLASS_DISPLAY_VGA)
        return;
    (void)efi_bs()->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_bus_mastering(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    uint16_t class_code = 0, command = 0;
    if (!pci || pci->PciRead(pci, EfiPciIoWidthUint16, PCI_CLASS_DEVICE, 1, &class_code) != EFI_SUCCESS ||
        class_code != PCI_CLASS_BRIDGE_PCI)
        return;
    if (pci->PciRead(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command) != EFI_SUCCESS ||
        !(command & PCI_COMMAND_MASTER))
        return;
    command &= static_cast<uint16_t>(~PCI_COMMAND_MASTER);
    if (pci->PciWrite(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command) != EFI_SUCCESS)
        efi_stub_log("\0013ERROR: Failed to disable PCI busmastering\n");
}

} // namespace

void efi_pci_bridges_stop_dma()
{
    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    EFI_STATUS status;
    pci_list_failure failure;
    if (!efi_pci_io_handles(&handles, &count, &status, &failure)) {
        bool quiet = failure == pci_list_failure::allocate ||
                     (failure == pci_list_failure::query && (status == EFI_SUCCESS || status == EFI_NOT_FOUND));
        if (!quiet)
            efi_stub_log("\0013ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    for (UINTN i = 0; i < count; i++)
        disconnect_if_behind_bridge(handles[i]);
    for (UINTN i = 0; i < count; i++)
        stop_bridge_bus_mastering(handles[i]);
    (void)efi_bs()->FreePool(handles);
}
