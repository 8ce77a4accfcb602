// Set-up of the unaccepted-memory table before boot services end: a table an earlier boot stage
// installed is used as it is; otherwise, when the memory map holds unaccepted memory, a zeroed
// table covering it in 2 MiB units is installed (its bits are set during the e820 conversion).
#include "efistub/unaccepted_table.h"
#include "efistub/stub.h"
#include "lib/string.h"

namespace {

constexpr uint64_t BYTES_PER_BITMAP_BYTE = 8ull * UNACCEPTED_UNIT_SIZE;

} // namespace

EFI_STATUS efi_setup_unaccepted_table(uint32_t descriptors, stub_memory_map* map)
{
    unaccepted_table_ptr = static_cast<efi_unaccepted_memory*>(efi_config_table_lookup(UNACCEPTED_BITMAP_TABLE_GUID));
    if (unaccepted_table_ptr) {
        if (unaccepted_table_usable(unaccepted_table_ptr))
            return EFI_SUCCESS;
        // Refused: nothing may later index or divide by this table.
        unaccepted_table_ptr = nullptr;
        efi_stub_log("\0013ERROR: Unknown version of unaccepted memory table\n");
        return EFI_UNSUPPORTED;
    }

    // The count comes from the same map; the walk never reads past what the map holds.
    const efi_map_walk walk = efi_map_walk_of(map);
    const uint32_t count = descriptors < walk.count ? descriptors : walk.count;
    uint64_t lowest = ~0ull, highest = 0;
    for (uint32_t i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR d = efi_map_at(walk, i);
        if (d.Type != EfiUnacceptedMemoryType)
            continue;
        uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        if (d.PhysicalStart < lowest)
            lowest = d.PhysicalStart;
        if (end > highest)
            highest = end;
    }
    if (lowest == ~0ull)
        return EFI_SUCCESS;

    uint64_t base = lowest & ~uint64_t(UNACCEPTED_UNIT_SIZE - 1);
    uint64_t end = (highest + UNACCEPTED_UNIT_SIZE - 1) & ~uint64_t(UNACCEPTED_UNIT_SIZE - 1);
    uint64_t bitmap_size = (end - base + BYTES_PER_BITMAP_BYTE - 1) / BYTES_PER_BITMAP_BYTE;
    // The kernel reads and writes the bitmap in 64-bit words: the allocation covers whole words.
    uint64_t words = (bitmap_size + 7) / 8;
    EFI_BOOT_SERVICES* bs = efi_bs();
    efi_unaccepted_memory* table = nullptr;
    EFI_STATUS status =
        bs->AllocatePool(EfiACPIReclaimMemory, sizeof *table + words * 8, reinterpret_cast<void**>(&table));
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    table->version = UNACCEPTED_TABLE_VERSION;
    table->unit_size = UNACCEPTED_UNIT_SIZE;
    table->phys_base = base;
    table->size = bitmap_size;
    memset(table->bitmap, 0, words * 8);
    status = bs->InstallConfigurationTable(&UNACCEPTED_BITMAP_TABLE_GUID, table);
    if (status != EFI_SUCCESS) {
        (void)bs->FreePool(table);
        efi_stub_log("\0013ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    unaccepted_table_ptr = table;
    return EFI_SUCCESS;
}
