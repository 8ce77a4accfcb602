#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The linked protected-mode part (pm.elf), as the layout needs it: its allocated contents as one
// flat block from address 0 (the block's offset equals the link address) and its global symbols.
struct pm_elf_section {
    std::string name;
    uint64_t addr = 0;
    uint64_t size = 0;
    bool has_bits = false; // false: zero-initialised (NOBITS)
};

struct pm_elf {
    std::vector<uint8_t> flat;               // every allocated PROGBITS byte, zero-filled gaps
    std::vector<pm_elf_section> sections;    // allocated sections in address order
    std::map<std::string, uint64_t> symbols; // defined symbols (globals win over locals)
};

// Parses an ELF64 little-endian executable; false with a message when it is not one we can lay
// out (no section headers, a section that would need a file offset beyond the input, ...).
[[nodiscard]] bool read_pm_elf(const std::vector<uint8_t>& file, pm_elf& out, std::string& error);
