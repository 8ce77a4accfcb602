// The final UEFI memory map becomes the boot protocol's e820 table: 128 entries in the page, the rest
// in one SETUP_E820_EXT node appended to the setup_data chain. Runs after ExitBootServices: it only
// reads the map and writes memory that was reserved before.
#include "decompressor/setup_data_walk.h"
#include "efistub/stub.h"
#include "efistub/stub_extern.h"
#include "lib/string.h"

namespace {

// Turns firmware memory descriptors into e820 entries: each descriptor's type is mapped,
// neighbours of one type are merged, and what overflows the page goes to the caller's node, which
// is linked in last. This value marks a descriptor type that gets no entry, and the conversion
// loop skips it.
constexpr uint32_t E820_NO_ENTRY = 0;

const uint8_t* efi_node_bytes(uint64_t addr) { return efi_ptr<const uint8_t>(addr); }

// Boot-services memory counts as RAM because the firmware has given it up by now, while
// runtime-services memory stays reserved because the firmware still uses it.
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

EFI_STATUS efi_convert_final_memmap(boot_params* params, setup_data* e820ext, uint64_t e820ext_size, uint64_t link)
{
    const efi_info& info = params->efi_info;
    params->alt_mem_k = 0x8000;
    const efi_map_walk walk = efi_map_walk_of(info.efi_memmap | (uint64_t(info.efi_memmap_hi) << 32),
                                              info.efi_memmap_size, info.efi_memdesc_size);
    // No descriptor (a stride smaller than one, or an empty map): no table at all rather than a wrong one.
    if (walk.count == 0)
        return EFI_LOAD_ERROR;
    const uint32_t count = walk.count;

    boot_e820_entry* next = params->e820_table;
    boot_e820_entry* previous = nullptr;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR d = efi_map_at(walk, i);
        uint32_t type = efi_to_e820_type(d.Type);
        if (type == E820_NO_ENTRY)
            continue;
        uint64_t size = d.NumberOfPages * EFI_PAGE_SIZE;
        if (d.Type == EfiUnacceptedMemoryType)
            note_unaccepted_range(d.PhysicalStart, d.PhysicalStart + size);
        if (previous && previous->type == type && previous->addr + previous->size == d.PhysicalStart) {
            previous->size += size;
            continue;
        }
        if (written == E820_MAX_ENTRIES_ZEROPAGE) {
            uint64_t room = sizeof(setup_data) + uint64_t(sizeof(boot_e820_entry)) * (count - i);
            if (!e820ext || link == 0 || e820ext_size < room)
                return EFI_BUFFER_TOO_SMALL;
            next = reinterpret_cast<boot_e820_entry*>(e820ext->data);
        }
        next->addr = d.PhysicalStart;
        next->size = size;
        next->type = type;
        previous = next++;
        written++;
    }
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
