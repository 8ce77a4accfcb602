// The list of handles that hold the PCI I/O protocol, shared by the option-ROM and DMA steps.
#include "efistub/efi_pci.h"
#include "efistub/stub.h"

bool efi_pci_io_handles(EFI_HANDLE** handles, UINTN* count, EFI_STATUS* status, pci_list_failure* failure)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    UINTN size = 0;
    *handles = nullptr;
    *count = 0;
    *status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (*status != EFI_BUFFER_TOO_SMALL) {
        *failure = pci_list_failure::query;
        return false;
    }
    EFI_HANDLE* list = nullptr;
    *status = bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void**>(&list));
    if (*status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to allocate memory for 'pci_handle'\n");
        *failure = pci_list_failure::allocate;
        return false;
    }
    *status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, list);
    if (*status != EFI_SUCCESS) {
        (void)bs->FreePool(list);
        *failure = pci_list_failure::fetch;
        return false;
    }
    *failure = pci_list_failure::none;
    *handles = list;
    *count = size / sizeof(EFI_HANDLE);
    return true;
}
