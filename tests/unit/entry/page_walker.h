// A software page walker over tables in the fake physical arena: what the processor would see.
#pragma once

#include <stdint.h>

#include <optional>

#include "include/phys.h"

namespace entry_test {

struct translation {
    uint64_t physical;
    uint64_t leaf_entry;
    unsigned leaf_level; // 1 = 4 KiB page, 2 = 2 MiB, 3 = 1 GiB
};

constexpr uint64_t ADDRESS_MASK = 0x000ffffffffff000ull;

inline uint64_t read_entry(uint64_t table, unsigned index, uint64_t mask = ADDRESS_MASK)
{
    return phys_ptr<uint64_t>(table & mask & ADDRESS_MASK)[index];
}

// mask: the address bits of an entry (without an encryption bit).
inline std::optional<translation> walk(uint64_t top, uint64_t va, bool five_level, uint64_t mask = ADDRESS_MASK)
{
    uint64_t table = top;
    for (unsigned level = five_level ? 5 : 4; level >= 1; level--) {
        unsigned shift = 12 + 9 * (level - 1);
        uint64_t entry = read_entry(table, (va >> shift) & 511, mask);
        if (!(entry & 1))
            return std::nullopt;
        bool leaf = level == 1 || ((level == 2 || level == 3) && (entry & 0x80));
        if (leaf) {
            uint64_t size_mask = (1ull << shift) - 1;
            return translation{(entry & mask & ADDRESS_MASK & ~size_mask) | (va & size_mask), entry, level};
        }
        table = entry & mask & ADDRESS_MASK;
    }
    return std::nullopt;
}

} // namespace entry_test
