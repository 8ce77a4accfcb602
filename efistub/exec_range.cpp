// Making freshly written code executable: read-only and executable through the memory-attribute
// protocol, else by resetting protected system-memory ranges to write-back through the DXE services.
#include "efistub/stub.h"

EFI_STATUS efi_grant_exec_range(uint64_t start, uint64_t size)
{
    uint64_t low = start & ~(EFI_PAGE_SIZE - 1);
    uint64_t high = (start + size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    if (EFI_MEMORY_ATTRIBUTE_PROTOCOL* memattr = efi_memattr_protocol) {
        EFI_STATUS status = memattr->SetMemoryAttributes(memattr, low, high - low, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            efi_stub_log("\0014WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = memattr->ClearMemoryAttributes(memattr, low, high - low, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            efi_stub_log("\0014WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    EFI_DXE_SERVICES* dxe = efi_dxe_services;
    if (!dxe)
        return EFI_SUCCESS;
    for (uint64_t position = start; position < start + size;) {
        EFI_GCD_MEMORY_SPACE_DESCRIPTOR desc;
        if (dxe->GetMemorySpaceDescriptor(position, &desc) != EFI_SUCCESS)
            break;
        uint64_t desc_end = desc.BaseAddress + desc.Length;
        // A descriptor that does not reach past the position would stall the walk.
        if (desc_end <= position)
            break;
        position = desc_end;
        if (desc.GcdMemoryType != EfiGcdMemoryTypeSystemMemory || !(desc.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)))
            continue;
        uint64_t part_start = desc.BaseAddress > low ? desc.BaseAddress : low;
        uint64_t part_end = desc_end < high ? desc_end : high;
        EFI_STATUS status = dxe->SetMemorySpaceAttributes(part_start, part_end - part_start, EFI_MEMORY_WB);
        if (status != EFI_SUCCESS) {
            efi_stub_log("\0014WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", part_start, part_end,
                         status);
            break;
        }
    }
    return EFI_SUCCESS;
}

void efi_protect_image_sections(uint64_t base, uint32_t size, uint64_t code_size)
{
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* memattr = nullptr;
    if (efi_bs()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&memattr)) !=
            EFI_SUCCESS ||
        !memattr)
        return;
    uint64_t attributes = 0;
    EFI_STATUS status = memattr->GetMemoryAttributes(memattr, base, size, &attributes);
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0014WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
        return;
    }
    if (memattr->SetMemoryAttributes(memattr, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
        efi_stub_log("\0014WARNING: Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        if (memattr->ClearMemoryAttributes(memattr, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            efi_stub_log("\0014WARNING: Failed to remap code region executable\n");
    } else if (memattr->SetMemoryAttributes(memattr, base + code_size, size - code_size, EFI_MEMORY_XP) !=
               EFI_SUCCESS) {
        efi_stub_log("\0014WARNING: Failed to remap data region non-executable\n");
    }
}
