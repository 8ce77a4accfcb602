// Builders of ACPI structures in the physical arena.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "tests/fakes/phys/fake_phys.h"

namespace acpi_fixture {

inline void fix_checksum(uint64_t at, uint64_t len, uint64_t checksum_at)
{
    uint8_t* p = phys_ptr<uint8_t>(at);
    p[checksum_at] = 0;
    uint8_t sum = 0;
    for (uint64_t i = 0; i < len; ++i)
        sum = static_cast<uint8_t>(sum + p[i]);
    p[checksum_at] = static_cast<uint8_t>(-sum);
}

// A valid RSDP: revision 0 covers 20 bytes, revision 2 also the 36-byte extended checksum.
inline void rsdp(uint64_t at, uint8_t revision, uint32_t rsdt, uint64_t xsdt)
{
    uint8_t* p = phys_ptr<uint8_t>(at);
    memset(p, 0, 36);
    memcpy(p, "RSD PTR ", 8);
    memcpy(p + 9, "OEMID ", 6);
    p[15] = revision;
    memcpy(p + 16, &rsdt, 4);
    const uint32_t length = 36;
    memcpy(p + 20, &length, 4);
    memcpy(p + 24, &xsdt, 8);
    fix_checksum(at, 20, 8);
    if (revision > 1)
        fix_checksum(at, 36, 32);
}

inline void header(uint64_t at, const char* signature, uint32_t length)
{
    uint8_t* p = phys_ptr<uint8_t>(at);
    memset(p, 0, 36);
    memcpy(p, signature, 4);
    memcpy(p + 4, &length, 4);
}

// A root table (RSDT with 4-byte entries, XSDT with 8-byte entries).
inline void root(uint64_t at, bool xsdt, const std::vector<uint64_t>& entries)
{
    const uint32_t size = xsdt ? 8 : 4;
    header(at, xsdt ? "XSDT" : "RSDT", static_cast<uint32_t>(36 + size * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        memcpy(phys_ptr<uint8_t>(at + 36 + size * i), &entries[i], size);
}

struct memory_affinity {
    uint64_t base;
    uint64_t length;
    uint32_t flags; // bit 0 enabled, bit 1 hot pluggable
};

constexpr uint32_t srat_enabled = 1;
constexpr uint32_t srat_hotplug = 2;

// An SRAT with one memory affinity subtable (40 bytes) per entry, each preceded by a processor
// affinity subtable (type 0, 16 bytes) so the walk has to step over other types.
inline uint64_t srat(uint64_t at, const std::vector<memory_affinity>& entries)
{
    uint64_t p = at + 48;
    for (const memory_affinity& e : entries) {
        uint8_t* cpu = phys_ptr<uint8_t>(p);
        memset(cpu, 0, 16);
        cpu[0] = 0;
        cpu[1] = 16;
        p += 16;
        uint8_t* mem = phys_ptr<uint8_t>(p);
        memset(mem, 0, 40);
        mem[0] = 1;
        mem[1] = 40;
        memcpy(mem + 8, &e.base, 8);
        memcpy(mem + 16, &e.length, 8);
        memcpy(mem + 28, &e.flags, 4);
        p += 40;
    }
    header(at, "SRAT", static_cast<uint32_t>(p - at));
    return p - at;
}

} // namespace acpi_fixture
