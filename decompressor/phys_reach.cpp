#include "decompressor/phys_reach.h"

#include "include/cpu.h"
#include "include/phys.h"
#include "include/x86.h"

namespace {

constexpr uint32_t CPUID_EXT_MAX = 0x80000000;
constexpr uint32_t CPUID_ADDRESS_SIZES = 0x80000008;
constexpr unsigned DEFAULT_PHYS_BITS = 36; // without the leaf
constexpr unsigned MAX_PHYS_BITS = 52;
constexpr unsigned CANONICAL_BITS_4_LEVEL = 47, CANONICAL_BITS_5_LEVEL = 56;

unsigned phys_address_bits()
{
    if (cpuid(CPUID_EXT_MAX, 0).eax < CPUID_ADDRESS_SIZES)
        return DEFAULT_PHYS_BITS;
    const unsigned bits = cpuid(CPUID_ADDRESS_SIZES, 0).eax & 0xff;
    if (bits == 0)
        return DEFAULT_PHYS_BITS;
    return bits < MAX_PHYS_BITS ? bits : MAX_PHYS_BITS;
}

bool five_levels_now() { return read_cr4() & X86_CR4_LA57; }

// The end of the region that the present leaf covering address maps, or 0 when none does. Table
// addresses are the entry's bits below the physical width: a memory-encryption bit lies above it.
uint64_t mapped_region_end(uint64_t address, bool five_levels, uint64_t table_mask)
{
    uint64_t table = read_cr3() & table_mask;
    for (int shift = five_levels ? 48 : 39; shift >= 12; shift -= 9) {
        const uint64_t entry = phys_ptr<uint64_t>(table)[(address >> shift) & 511];
        if (!(entry & _PAGE_PRESENT))
            return 0;
        const bool leaf = shift == 12 || ((shift == 21 || shift == 30) && (entry & _PAGE_PSE));
        if (leaf) {
            const uint64_t size = 1ull << shift;
            return (address & ~(size - 1)) + size;
        }
        table = entry & table_mask;
    }
    return 0;
}

uint64_t reach_limit(unsigned phys_bits, bool five_levels)
{
    const uint64_t canonical = 1ull << (five_levels ? CANONICAL_BITS_5_LEVEL : CANONICAL_BITS_4_LEVEL);
    const uint64_t phys = 1ull << phys_bits;
    return phys < canonical ? phys : canonical;
}

} // namespace

uint64_t phys_reach_limit() { return reach_limit(phys_address_bits(), five_levels_now()); }

bool live_tables_map(uint64_t start, uint64_t end)
{
    if (end <= start)
        return true;
    // CPUID once per call: under SEV-ES each one is a round trip to the hypervisor.
    const unsigned phys_bits = phys_address_bits();
    const bool five_levels = five_levels_now();
    if (end > reach_limit(phys_bits, five_levels))
        return false;
    const uint64_t table_mask = ((1ull << phys_bits) - 1) & ~(PAGE_SIZE_4K - 1);
    for (uint64_t at = start; at < end;) {
        const uint64_t region_end = mapped_region_end(at, five_levels, table_mask);
        if (region_end == 0)
            return false;
        at = region_end;
    }
    return true;
}
