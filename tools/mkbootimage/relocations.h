// The three relocation lists of the payload, derived from the kernel's emitted RELA sections,
// and their encoding as the relocation block that follows the ELF file in the payload.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/mkbootimage/kernel_elf.h"

constexpr uint64_t KERNEL_VIRT_BASE = 0xffffffff81000000ull;
constexpr uint64_t KERNEL_PHYS_BASE = 0x1000000;

constexpr uint32_t R_X86_64_NONE = 0, R_X86_64_64 = 1, R_X86_64_PC32 = 2, R_X86_64_GOT32 = 3, R_X86_64_PLT32 = 4,
                   R_X86_64_GOTPCREL = 9, R_X86_64_32 = 10, R_X86_64_32S = 11, R_X86_64_16 = 12, R_X86_64_PC16 = 13,
                   R_X86_64_8 = 14, R_X86_64_PC8 = 15, R_X86_64_PC64 = 24, R_X86_64_SIZE32 = 32, R_X86_64_SIZE64 = 33,
                   R_X86_64_GOTPCRELX = 41, R_X86_64_REX_GOTPCRELX = 42;

// Entries are the low 32 bits of each field's link-time virtual address, sorted.
struct relocation_lists {
    std::vector<uint32_t> rel32, inverse, rel64;
};

// Where relocated fields may lie: offsets from the kernel's first byte.
struct relocation_limits {
    uint64_t memory_size = 0; // the kernel's virtual span, [KERNEL_VIRT_BASE, + memory_size)
    uint64_t bss_offset = 0;  // every field ends at or below this offset
    std::vector<std::pair<uint64_t, uint64_t>> file_backed; // [start, end) offsets holding file bytes
};

// Classes: 64-bit absolute to a moving target -> rel64; 32-bit absolute (sign- or zero-extended) to a
// moving target -> rel32; 32-bit PC-relative to a target that stays -> inverse; PC-relative between
// places that move together, and absolute fields naming targets that stay -> nothing; else refused.
[[nodiscard]] bool collect_relocations(const kernel_elf& elf, const relocation_limits& limits, relocation_lists& out,
                                       std::string& error);

// Memory order: 0, rel64, 0, inverse, 0, rel32 (read from the end backwards: rel32 first).
std::vector<uint8_t> encode_relocation_block(const relocation_lists& lists);

// True when the symbol's address moves with the kernel (defined in a loaded section of the kernel).
[[nodiscard]] bool symbol_moves(const kernel_elf& elf, uint32_t sym, uint64_t memory_size);

std::string relocation_type_name(uint32_t type);
