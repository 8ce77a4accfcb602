// Reading a kernel ELF64 file: header, program headers, sections, symbols and RELA entries,
// each read checked against the file's length.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t PT_LOAD = 1, PT_NOTE = 4;
constexpr uint32_t PF_X = 1;
constexpr uint32_t SHT_SYMTAB = 2, SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9;
constexpr uint64_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint16_t SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;

// The image copies the program headers into its boot heap (64 KiB, empty at that moment) and
// needs the copy to end below the heap's end.
constexpr uint16_t MAX_PROGRAM_HEADERS = 1000;

struct elf_segment {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

struct elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size, entsize;
    uint32_t link, info;
};

struct elf_symbol {
    std::string name;
    uint64_t value;
    uint16_t shndx;
    uint8_t bind;
};

struct elf_rela {
    uint64_t offset; // link-time virtual address of the field
    uint32_t type, sym;
    int64_t addend;
};

struct elf_rela_section {
    uint32_t target; // index of the section the entries apply to
    std::vector<elf_rela> entries;
};

struct kernel_elf {
    uint16_t type, machine;
    uint64_t entry, phoff;
    uint16_t phnum;
    std::vector<elf_segment> segments;
    std::vector<elf_section> sections;
    std::vector<elf_symbol> symbols; // of the (one) SHT_SYMTAB, index 0 included
    std::vector<elf_rela_section> relas;
};

// Parses the file; false with a message naming what is wrong.
[[nodiscard]] bool read_kernel_elf(const std::vector<uint8_t>& file, kernel_elf& out, std::string& error);

uint64_t read_le(const uint8_t* p, int bytes);
void write_le(uint8_t* p, int bytes, uint64_t v);
