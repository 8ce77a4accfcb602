// The physical half of the stub's randomisation: the kernel buffer goes to the aligned slot of
// conventional memory that the seed picks, counting slots per descriptor in map order.
#include "efistub/stub.h"

namespace {

struct slot_request {
    uint64_t size;
    uint64_t alignment;
    uint64_t lowest;
    uint64_t highest;
};

[[nodiscard]] uint64_t align_up(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

// Aligned start addresses A in d with [A, A + size) inside d and inside [lowest, highest].
[[nodiscard]] uint64_t count_slots(const EFI_MEMORY_DESCRIPTOR& d, const slot_request& r, uint64_t* first)
{
    if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) || d.NumberOfPages == 0)
        return 0;
    uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE - 1;
    if (end > r.highest)
        end = r.highest;
    if (end < r.size)
        return 0;
    uint64_t start = d.PhysicalStart > r.lowest ? d.PhysicalStart : r.lowest;
    *first = align_up(start, r.alignment);
    // Rounding up past the end of the address space wraps to a small address: no slot here.
    if (*first < start)
        return 0;
    uint64_t last = (end - r.size + 1) & ~(r.alignment - 1);
    if (last < *first)
        return 0;
    return (last - *first) / r.alignment + 1;
}

} // namespace

EFI_STATUS efi_alloc_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t seed,
                                    EFI_MEMORY_TYPE type, uint64_t lowest, uint64_t highest)
{
    stub_memory_map* map = nullptr;
    EFI_STATUS status = efi_fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    slot_request r;
    r.alignment = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
    r.lowest = lowest ? lowest : r.alignment;
    r.highest = highest;
    r.size = align_up(size, EFI_PAGE_SIZE);

    const efi_map_walk walk = efi_map_walk_of(map);
    uint64_t total = 0, mirrored = 0, first = 0;
    for (uint32_t i = 0; i < walk.count; i++) {
        const EFI_MEMORY_DESCRIPTOR d = efi_map_at(walk, i);
        uint64_t slots = count_slots(d, r, &first);
        total += slots;
        if (d.Attribute & EFI_MEMORY_MORE_RELIABLE)
            mirrored += slots;
    }
    bool mirrored_only = mirrored != 0;
    if (mirrored_only)
        total = mirrored;

    uint64_t target = (uint64_t(seed) * total) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    for (uint32_t i = 0; i < walk.count; i++) {
        const EFI_MEMORY_DESCRIPTOR d = efi_map_at(walk, i);
        if (mirrored_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        // Counted again, not stored in the map copy: the descriptors are only read.
        const uint64_t slots = count_slots(d, r, &first);
        if (target >= slots) {
            target -= slots;
            continue;
        }
        EFI_PHYSICAL_ADDRESS chosen = first + target * r.alignment;
        status = efi_bs()->AllocatePages(AllocateAddress, type, r.size / EFI_PAGE_SIZE, &chosen);
        if (status == EFI_SUCCESS)
            *address = chosen;
        break;
    }
    (void)efi_bs()->FreePool(map);
    return status;
}
