// The final UEFI memory map becomes the boot protocol's e820 table: 128 entries in the page, the rest
// in one SETUP_E820_EXT node appended to the setup_data chain. Runs after ExitBootServices: it only
// reads the map and writes memory that was reserved before.
#include "decompressor/setup_data_walk.h"
#include "efistub/stub.h"
#include "efistub/stub_extern.h"
#include "lib/string.h"

namespace {

constexpr uint32_t E820_NO_ENTRY = 0;

const uint8_t* efi_node_bytes(uint64_t addr) { return efi_ptr<const uint8_t>(addr); }

[[nodiscard]] uint32_t efi_to_e820_type(uint32_t type)
{
    switch (type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
    case EfiUnacceptedMemoryType:
        return E820_TYPE_RAM;
    case EfiUnusableMemory:
        return E820_TYPE_UNUSABLE;
    case EfiACPIReclaimMemory:
        return E820_TYPE_ACPI;
    case EfiACPIMemoryNVS:
        return E820_TYPE_NVS;
    case EfiPersistentMemory:
        return E820_TYPE_PMEM;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return E820_TYPE_RESERVED;
    default:
        return E820_NO_ENTRY;
    }
}

[[nodiscard]] efi_map_walk efi_final_map_walk(const efi_info& info)
{
    return efi_map_walk_of(info.efi_memmap | (uint64_t(info.efi_memmap_hi) << 32), info.efi_memmap_size,
                           info.efi_memdesc_size);
}

// Where a descriptor of the final map goes in the e820 table.
enum class e820_place { skipped, merged, new_entry, no_room };

// The entries written so far and the type and end of the last one.
struct e820_count {
    uint32_t entries = 0;
    uint32_t type = E820_NO_ENTRY;
    uint64_t end = 0;
};

// The one rule of the table, used by the room check before ExitBootServices and by the conversion
// after it, so both accept the same maps. A descriptor without an e820 type is skipped; one touching
// the entry written last, of its type, extends it. When the 129th entry is due the extension must
// hold it and one entry for each later descriptor (left counts this one too), merged or not.
[[nodiscard]] e820_place efi_e820_place(e820_count& count, const EFI_MEMORY_DESCRIPTOR& d, uint32_t left, uint64_t room)
{
    const uint32_t type = efi_to_e820_type(d.Type);
    if (type == E820_NO_ENTRY)
        return e820_place::skipped;
    const uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    if (count.entries != 0 && count.type == type && count.end == d.PhysicalStart) {
        count.end = end;
        return e820_place::merged;
    }
    if (count.entries == E820_MAX_ENTRIES_ZEROPAGE &&
        room < sizeof(setup_data) + uint64_t(sizeof(boot_e820_entry)) * left)
        return e820_place::no_room;
    count.entries++;
    count.type = type;
    count.end = end;
    return e820_place::new_entry;
}

} // namespace

bool efi_setup_data_tail(const boot_params* params, setup_data** tail)
{
    *tail = nullptr;
    setup_data_walk walk;
    setup_data_view node;
    setup_data_walk_begin(walk, params->hdr.setup_data, false, efi_node_bytes);
    while (setup_data_walk_next(walk, node))
        *tail = efi_ptr<setup_data>(node.addr);
    return !walk.broken;
}

uint64_t efi_e820_ext_link(boot_params* params)
{
    const uint64_t head = efi_addr(params) + offsetof(boot_params, hdr) + offsetof(setup_header, setup_data);
    setup_data* tail;
    if (efi_setup_data_tail(params, &tail))
        return tail ? efi_addr(tail) + offsetof(setup_data, next) : head;
    efi_stub_log("\0014WARNING: Broken setup_data chain: the e820 extension goes at its head\n");
    return head;
}

EFI_STATUS efi_e820_room_check(const efi_info& info, uint64_t room)
{
    const efi_map_walk walk = efi_final_map_walk(info);
    if (walk.count == 0)
        return EFI_LOAD_ERROR;
    e820_count count;
    for (uint32_t i = 0; i < walk.count; i++)
        if (efi_e820_place(count, efi_map_at(walk, i), walk.count - i, room) == e820_place::no_room)
            return EFI_BUFFER_TOO_SMALL;
    return EFI_SUCCESS;
}

EFI_STATUS efi_convert_final_memmap(boot_params* params, setup_data* e820ext, uint64_t e820ext_size, uint64_t link)
{
    params->alt_mem_k = 0x8000;
    const efi_map_walk walk = efi_final_map_walk(params->efi_info);
    // No descriptor (a stride smaller than one, or an empty map): no table at all rather than a wrong one.
    if (walk.count == 0)
        return EFI_LOAD_ERROR;
    const uint64_t room = e820ext && link ? e820ext_size : 0;
    boot_e820_entry* extension = e820ext ? reinterpret_cast<boot_e820_entry*>(e820ext->data) : nullptr;

    e820_count count;
    for (uint32_t i = 0; i < walk.count; i++) {
        const EFI_MEMORY_DESCRIPTOR d = efi_map_at(walk, i);
        const e820_place place = efi_e820_place(count, d, walk.count - i, room);
        if (place == e820_place::skipped)
            continue;
        const uint64_t size = d.NumberOfPages * EFI_PAGE_SIZE;
        if (d.Type == EfiUnacceptedMemoryType)
            note_unaccepted_range(d.PhysicalStart, d.PhysicalStart + size);
        // Unreachable after a room check of this map with this room; kept as the last guard.
        if (place == e820_place::no_room)
            return EFI_BUFFER_TOO_SMALL;
        const uint32_t last = count.entries - 1;
        boot_e820_entry& entry =
            last < E820_MAX_ENTRIES_ZEROPAGE ? params->e820_table[last] : extension[last - E820_MAX_ENTRIES_ZEROPAGE];
        if (place == e820_place::merged)
            entry.size += size;
        else
            entry = {d.PhysicalStart, size, count.type};
    }
    uint32_t written = count.entries;
    if (written > E820_MAX_ENTRIES_ZEROPAGE) {
        uint64_t rest;
        memcpy(&rest, efi_ptr<void>(link), sizeof rest);
        e820ext->next = rest;
        e820ext->type = SETUP_E820_EXT;
        e820ext->len = (written - E820_MAX_ENTRIES_ZEROPAGE) * sizeof(boot_e820_entry);
        const uint64_t node = efi_addr(e820ext);
        memcpy(efi_ptr<void>(link), &node, sizeof node);
        written = E820_MAX_ENTRIES_ZEROPAGE;
    }
    params->e820_entries = static_cast<uint8_t>(written);
    return EFI_SUCCESS;
}
