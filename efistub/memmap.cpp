// The firmware's memory map read into a record with spare room, whole-page allocation below a
// limit, and page release.
#include "efistub/stub.h"

bool efi_memory_map_answer_ok(const stub_memory_map* map)
{
    return map->memory_map_size <= map->buffer_size && efi_map_walk_of(map).count != 0;
}

EFI_STATUS efi_fetch_memory_map(stub_memory_map** out, bool install)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    UINTN size = 0, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    if (bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // A stride smaller than a descriptor is no map (the one reader of stub.h walks none of it).
    if (!efi_map_stride_ok(descriptor_size))
        return EFI_LOAD_ERROR;

    uint64_t buffer_size = size + EFI_MMAP_SPARE_DESCRIPTORS * descriptor_size;
    EFI_MEMORY_TYPE type = install ? EfiACPIReclaimMemory : EfiLoaderData;
    stub_memory_map* map = nullptr;
    EFI_STATUS status = bs->AllocatePool(type, sizeof(stub_memory_map) + buffer_size, reinterpret_cast<void**>(&map));
    if (status != EFI_SUCCESS)
        return status;
    if (install) {
        status = bs->InstallConfigurationTable(&STUB_MEMMAP_TABLE_GUID, map);
        if (status != EFI_SUCCESS) {
            (void)bs->FreePool(map);
            return status;
        }
    }
    map->memory_map_size = buffer_size;
    map->buffer_size = buffer_size;
    status = bs->GetMemoryMap(&map->memory_map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors),
                              &map->map_key, &map->descriptor_size, &map->descriptor_version);
    // The size query vouches for nothing in the read that follows it.
    if (status == EFI_SUCCESS && !efi_memory_map_answer_ok(map))
        status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS) {
        if (install)
            (void)bs->InstallConfigurationTable(&STUB_MEMMAP_TABLE_GUID, nullptr);
        (void)bs->FreePool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

EFI_STATUS efi_alloc_pages_below(uint64_t size, uint64_t* address, uint64_t highest)
{
    uint64_t limit = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    uint64_t pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    EFI_PHYSICAL_ADDRESS result = limit;
    EFI_STATUS status = efi_bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &result);
    if (status == EFI_SUCCESS)
        *address = result;
    return status;
}

// Pass the size given at allocation, as the page count is rounded up the same way: 4097 bytes are
// two pages.
void efi_release_pages(uint64_t size, uint64_t address)
{
    if (size == 0)
        return;
    (void)efi_bs()->FreePages(address, (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
}
