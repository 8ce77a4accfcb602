#include "decompressor/paging_levels.h"

#include "coco/sev.h"
#include "decompressor/ident_map.h"
#include "decompressor/phys_read.h"
#include "include/boot_params.h"
#include "include/cpu.h"
#include "include/e820.h"
#include "include/phys.h"
#include "include/x86.h"
#include "lib/cmdline.h"
#include "lib/string.h"

// A zero initialiser would normally put this in .bss; the attribute keeps it in .data with the
// others.
[[gnu::section(".data")]] uint32_t five_level_paging_active = 0;
[[gnu::section(".data")]] uint32_t top_level_shift = 39;
[[gnu::section(".data")]] uint32_t pml4_entries_per_table = 1;
[[gnu::section(".data")]] uint64_t trampoline_addr = 0;

namespace {

constexpr uint64_t BIOS_LIMIT_DEFAULT = 0x9f000;
constexpr uint64_t BIOS_LIMIT_LOWEST = 0x20000;
constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;
constexpr uint64_t BDA_BASE_MEMORY_KB = 0x413;
constexpr uint64_t TOP_TABLE_LINK_FLAGS = 0x67; // present, writable, user, accessed, dirty
constexpr uint32_t CPUID_LEAF7_ECX_LA57 = 1u << 16;

alignas(4096) uint8_t low_area_backup[TRAMPOLINE_AREA_SIZE];
alignas(4096) uint8_t scrub_page[4096];

bool five_level_wanted()
{
    if (cmdline_option_flag("no5lvl") != 0)
        return false;
    // Leaf 7 is queried only once leaf 0 reports that it exists; some CPUs answer an out-of-range
    // leaf with another leaf's data.
    if (cpuid(0, 0).eax < 7)
        return false;
    return cpuid(7, 0).ecx & CPUID_LEAF7_ECX_LA57;
}

uint64_t bios_limit(const boot_params& page)
{
    uint32_t signature = page.efi_info.efi_loader_signature;
    if (signature == EFI32_LOADER_SIGNATURE || signature == EFI64_LOADER_SIGNATURE)
        return BIOS_LIMIT_DEFAULT;
    uint64_t ebda = uint64_t(phys_read<uint16_t>(BDA_EBDA_SEGMENT)) << 4;
    uint64_t limit = uint64_t(phys_read<uint16_t>(BDA_BASE_MEMORY_KB)) * 1024;
    if (limit < BIOS_LIMIT_LOWEST || limit > BIOS_LIMIT_DEFAULT)
        limit = BIOS_LIMIT_DEFAULT;
    // The lower of the two wins: 600 KiB of base memory gives 0x96000, an EBDA segment of 0x9000
    // gives 0x90000, so the limit becomes 0x90000.
    if (ebda > BIOS_LIMIT_LOWEST && ebda < limit)
        limit = ebda;
    return limit & ~(PAGE_SIZE_4K - 1);
}

uint64_t table_of(uint64_t entry_or_cr3) { return entry_or_cr3 & phys_addr_mask & ~enc_bit_mask & ~(PAGE_SIZE_4K - 1); }

} // namespace

uint64_t trampoline_area_choose(const boot_params& page)
{
    uint64_t limit = bios_limit(page);
    // The page holds 128 entries; a larger count from the loader is not believed.
    unsigned count = page.e820_entries;
    if (count > E820_MAX_ENTRIES_ZEROPAGE)
        count = E820_MAX_ENTRIES_ZEROPAGE;
    // Scans from the last entry down, so a table sorted by address yields the highest fitting
    // area. RAM from 0 to 0x9fc00 under a limit of 0x9f000 gives 0x9d000.
    for (unsigned i = count; i-- > 0;) {
        const boot_e820_entry& entry = page.e820_table[i];
        if (entry.addr >= limit || entry.type != E820_TYPE_RAM)
            continue;
        uint64_t end = entry.addr + entry.size;
        if (end < entry.addr || end > limit)
            end = limit;
        uint64_t candidate = (end & ~(PAGE_SIZE_4K - 1)) - TRAMPOLINE_AREA_SIZE;
        if (candidate < entry.addr)
            continue;
        // An end below 0x2000 makes the subtraction wrap to a huge candidate, which passes the
        // test above and is caught here.
        return candidate > limit ? limit - TRAMPOLINE_AREA_SIZE : candidate;
    }
    return limit - TRAMPOLINE_AREA_SIZE;
}

void boot_params_scrub_before_move(boot_params* page)
{
    if (page->sentinel)
        boot_params_scrub(page, scrub_page);
}

void paging_levels_setup(boot_params* page, uint64_t final_top_table, const level_switch_ops& ops)
{
    boot_params_scrub_before_move(page);
    active_boot_params = page;

    bool wanted = five_level_wanted();
    if (wanted) {
        five_level_paging_active = 1;
        top_level_shift = 48;
        pml4_entries_per_table = 512;
    }
    if (wanted == bool(read_cr4() & X86_CR4_LA57))
        return;

    uint64_t area = trampoline_area_choose(*page);
    trampoline_addr = area;
    uint8_t* low = phys_ptr<uint8_t>(area);
    memcpy(low_area_backup, low, TRAMPOLINE_AREA_SIZE);
    memset(low, 0, TRAMPOLINE_AREA_SIZE);

    uint64_t copy = area + PAGE_SIZE_4K;
    memcpy(phys_to_virt(copy), ops.code, TRAMPOLINE_COPY_BYTES);
    uint32_t target;
    memcpy(&target, phys_ptr<uint8_t>(copy + ops.fixup_offset), sizeof(target));
    target += uint32_t(copy);
    memcpy(phys_ptr<uint8_t>(copy + ops.fixup_offset), &target, sizeof(target));

    uint64_t current_top = table_of(read_cr3());
    if (wanted) {
        phys_ptr<uint64_t>(area)[0] = current_top | TOP_TABLE_LINK_FLAGS;
    } else {
        uint64_t pml4 = table_of(phys_ptr<uint64_t>(current_top)[0]);
        memcpy(low, phys_to_virt(pml4), PAGE_SIZE_4K);
    }

    ops.enter(copy, area);

    memcpy(phys_to_virt(final_top_table), low, PAGE_SIZE_4K);
    write_cr3(final_top_table);
    memcpy(low, low_area_backup, TRAMPOLINE_AREA_SIZE);
}
