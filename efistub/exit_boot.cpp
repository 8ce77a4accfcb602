// Leaving boot services: room for the extended e820 table, the final memory map recorded in
// efi_info, ExitBootServices with one retry on a stale map key, then the conversion.
#include "efistub/stub.h"

namespace {

constexpr uint32_t E820_EXT_THRESHOLD = 96;

} // namespace

EFI_STATUS efi_record_final_memmap(stub_memory_map* map, stub_exit_context* context)
{
    efi_info* info = context->info;
    uint64_t systab = efi_addr(efi_systab_ptr);
    uint64_t descriptors = efi_addr(map->descriptors);
    info->efi_loader_signature = EFI64_LOADER_SIGNATURE;
    info->efi_systab = static_cast<uint32_t>(systab);
    info->efi_systab_hi = static_cast<uint32_t>(systab >> 32);
    info->efi_memdesc_size = static_cast<uint32_t>(map->descriptor_size);
    info->efi_memdesc_version = map->descriptor_version;
    info->efi_memmap = static_cast<uint32_t>(descriptors);
    info->efi_memmap_hi = static_cast<uint32_t>(descriptors >> 32);
    info->efi_memmap_size = static_cast<uint32_t>(map->memory_map_size);
    return EFI_SUCCESS;
}

EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, stub_exit_context* context, exit_boot_callback callback)
{
    if (opt_disable_early_pci_dma)
        efi_pci_bridges_stop_dma();
    stub_memory_map* map = nullptr;
    EFI_STATUS status = efi_fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    EFI_BOOT_SERVICES* bs = efi_bs();
    status = bs->ExitBootServices(image, map->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed since it was read: refresh it in place (no allocation may happen now).
    map->memory_map_size = map->buffer_size;
    status = bs->GetMemoryMap(&map->memory_map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors),
                              &map->map_key, &map->descriptor_size, &map->descriptor_version);
    if (status != EFI_SUCCESS)
        return status;
    if (!efi_memory_map_answer_ok(map))
        return EFI_LOAD_ERROR;
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    return bs->ExitBootServices(image, map->map_key);
}

EFI_STATUS exit_boot(EFI_HANDLE image, stub_exit_context* context)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    setup_data* e820ext = nullptr;
    uint64_t e820ext_size = 0;
    stub_memory_map* map = nullptr;
    EFI_STATUS status = efi_fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;
    const uint32_t descriptors = efi_map_walk_of(map).count;
    if (descriptors > E820_EXT_THRESHOLD) {
        uint64_t size = sizeof(setup_data) + sizeof(boot_e820_entry) * (descriptors - E820_EXT_THRESHOLD);
        status = bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void**>(&e820ext));
        if (status != EFI_SUCCESS) {
            (void)bs->FreePool(map);
            return status;
        }
        e820ext_size = size;
    }
    // The chain is judged now: after the exit nothing could report a chain that cannot be walked.
    const uint64_t link = e820ext ? efi_e820_ext_link(context->params) : 0;
    status = efi_setup_unaccepted_table(descriptors, map);
    (void)bs->FreePool(map);
    if (status != EFI_SUCCESS)
        return status;

    status = efi_leave_boot_services(image, context, efi_record_final_memmap);
    if (status != EFI_SUCCESS)
        return status;
    // Boot services are gone: neither the console nor Exit can report a failure now, and the kernel
    // must not run on a partial e820 table.
    if (efi_convert_final_memmap(context->params, e820ext, e820ext_size, link) != EFI_SUCCESS)
        efi_halt_forever();
    return EFI_SUCCESS;
}
