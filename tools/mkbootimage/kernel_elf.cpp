// ELF64 little-endian reader for the kernel: every table is bounds-checked before it is read.
#include "tools/mkbootimage/kernel_elf.h"

#include <cstring>

#include "lib/boot_heap.h"

// Builds the value from the highest byte down: the bytes 34 12 give 0x1234. It checks no bounds,
// so the caller must have proved that `bytes` bytes (at most 8) are there.
uint64_t read_le(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The counterpart of read_le: the lowest byte goes first, and bits of `v` above `bytes` bytes are
// dropped.
void write_le(uint8_t* p, int bytes, uint64_t v)
{
    for (int i = 0; i < bytes; i++)
        p[i] = uint8_t(v >> (8 * i));
}

namespace {

// Compares by subtraction, because off + len from a hostile or damaged header could wrap past 2^64
// and seem to fit. An empty range exactly at the end of the file is accepted.
bool in_file(const std::vector<uint8_t>& f, uint64_t off, uint64_t len)
{
    return off <= f.size() && len <= f.size() - off;
}

// The terminating zero must lie inside the table itself, so a name can't run on into the bytes
// behind it. The table's range is checked again here because read_sections skips that check for
// sections of type 0, and e_shstrndx or sh_link may name one.
bool read_strtab_name(const std::vector<uint8_t>& f, const elf_section& strtab, uint32_t index, std::string& out)
{
    if (strtab.type == SHT_NOBITS || !in_file(f, strtab.offset, strtab.size) || index >= strtab.size)
        return false;
    uint64_t start = strtab.offset + index;
    uint64_t end = start;
    while (end < strtab.offset + strtab.size && f[end])
        end++;
    if (end >= strtab.offset + strtab.size)
        return false;
    out.assign(reinterpret_cast<const char*>(f.data() + start), end - start);
    return true;
}

bool read_segments(const std::vector<uint8_t>& f, kernel_elf& k, std::string& error)
{
    uint16_t phentsize = uint16_t(read_le(&f[0x36], 2));
    if (k.phnum && phentsize != 56) {
        error = "e_phentsize is " + std::to_string(phentsize) + ", not 56 (the size of an ELF64 program header)";
        return false;
    }
    // At 56 bytes each, 1000 headers take 56000 of the heap's 65536 bytes.
    if (k.phnum > MAX_PROGRAM_HEADERS) {
        error = "e_phnum is " + std::to_string(k.phnum) + ": the image copies the program headers into its " +
                std::to_string(BOOT_HEAP_SIZE / 1024) + " KiB boot heap, which holds at most " +
                std::to_string(MAX_PROGRAM_HEADERS) + " of them";
        return false;
    }
    if (k.phnum && k.phoff < 64) {
        error = "e_phoff " + std::to_string(k.phoff) + " puts the program headers inside the ELF header";
        return false;
    }
    // With no program headers the length is 0, but e_phoff must still not point past the end of
    // the file.
    if (!in_file(f, k.phoff, uint64_t(k.phnum) * 56)) {
        error = "the program headers (e_phoff, e_phnum) lie outside the file";
        return false;
    }
    for (uint16_t i = 0; i < k.phnum; i++) {
        const uint8_t* p = &f[k.phoff + 56 * i];
        elf_segment s{uint32_t(read_le(p, 4)), uint32_t(read_le(p + 4, 4)), read_le(p + 8, 8),    read_le(p + 0x10, 8),
                      read_le(p + 0x18, 8),    read_le(p + 0x20, 8),        read_le(p + 0x28, 8), read_le(p + 0x30, 8)};
        // Only PT_LOAD ranges are checked; whoever reads the bytes of another segment type must
        // check its range first.
        if (s.type == PT_LOAD && !in_file(f, s.offset, s.filesz)) {
            error = "PT_LOAD segment " + std::to_string(i) + " lies outside the file";
            return false;
        }
        k.segments.push_back(s);
    }
    return true;
}

bool read_sections(const std::vector<uint8_t>& f, kernel_elf& k, std::string& error)
{
    uint64_t shoff = read_le(&f[0x28], 8);
    uint16_t shentsize = uint16_t(read_le(&f[0x3a], 2));
    uint16_t shnum = uint16_t(read_le(&f[0x3c], 2));
    uint16_t shstrndx = uint16_t(read_le(&f[0x3e], 2));
    // A file without a section table is accepted: sections, symbols and relocations then stay
    // empty, and the later readers have nothing to loop over.
    if (!shoff)
        return true;
    if (!shnum) {
        error = "e_shnum is 0 while e_shoff is set (extended section numbering is not supported)";
        return false;
    }
    if (shnum >= SHN_LORESERVE) {
        error = "e_shnum " + std::to_string(shnum) + " lies in the reserved range of section indexes";
        return false;
    }
    if (shentsize != 64) {
        error = "e_shentsize is " + std::to_string(shentsize) + ", not 64 (the size of an ELF64 section header)";
        return false;
    }
    if (!in_file(f, shoff, uint64_t(shnum) * 64)) {
        error = "the section headers (e_shoff, e_shnum) lie outside the file";
        return false;
    }
    if (shstrndx >= shnum) {
        error =
            "e_shstrndx " + std::to_string(shstrndx) + " names no section (there are " + std::to_string(shnum) + ")";
        return false;
    }
    for (uint16_t i = 0; i < shnum; i++) {
        const uint8_t* p = &f[shoff + 64 * i];
        // The values follow the order of elf_section's fields, not that of the file: sh_entsize
        // (0x38) comes before sh_link (0x28) and sh_info (0x2c). The name is filled in by the
        // second loop.
        elf_section s{{},
                      uint32_t(read_le(p + 4, 4)),
                      read_le(p + 8, 8),
                      read_le(p + 0x10, 8),
                      read_le(p + 0x18, 8),
                      read_le(p + 0x20, 8),
                      read_le(p + 0x38, 8),
                      uint32_t(read_le(p + 0x28, 4)),
                      uint32_t(read_le(p + 0x2c, 4))};
        // A NOBITS section takes up no file bytes, so its offset and size may well reach past the
        // end of the file.
        if (s.type != SHT_NOBITS && s.type != 0 && !in_file(f, s.offset, s.size)) {
            error = "section " + std::to_string(i) + " lies outside the file";
            return false;
        }
        k.sections.push_back(s);
    }
    // Names need a second pass, since the section that holds them can come anywhere in the table.
    const elf_section& names = k.sections[shstrndx];
    for (uint16_t i = 0; i < shnum; i++) {
        const uint8_t* p = &f[shoff + 64 * i];
        if (!read_strtab_name(f, names, uint32_t(read_le(p, 4)), k.sections[i].name)) {
            error = "section " + std::to_string(i) + " has a bad name";
            return false;
        }
    }
    return true;
}

// Only the first symbol table is read. Its range needs no check here, as read_sections has already
// refused a table outside the file; a trailing piece shorter than 24 bytes is ignored.
bool read_symbols(const std::vector<uint8_t>& f, kernel_elf& k, std::string& error)
{
    for (const elf_section& s : k.sections) {
        if (s.type != SHT_SYMTAB)
            continue;
        if (s.entsize != 24 || s.link >= k.sections.size()) {
            error = "symbol table " + s.name + ": " +
                    (s.entsize != 24 ? "sh_entsize is " + std::to_string(s.entsize) + ", not 24"
                                     : "sh_link " + std::to_string(s.link) + " names no section");
            return false;
        }
        const elf_section& strtab = k.sections[s.link];
        for (uint64_t off = 0; off + 24 <= s.size; off += 24) {
            const uint8_t* p = &f[s.offset + off];
            // The binding is the upper half of st_info: 0x12 gives 1 (global).
            elf_symbol sym{{}, read_le(p + 8, 8), uint16_t(read_le(p + 6, 2)), uint8_t(p[4] >> 4)};
            // A bad symbol name is not fatal, unlike a bad section name; the entry is kept so that
            // the indexes used by relocations still match.
            if (!read_strtab_name(f, strtab, uint32_t(read_le(p, 4)), sym.name))
                sym.name = "?";
            k.symbols.push_back(sym);
        }
        return true;
    }
    return true;
}

// Must run after read_symbols, because each entry's symbol index is checked against k.symbols.
bool read_relas(const std::vector<uint8_t>& f, kernel_elf& k, std::string& error)
{
    for (const elf_section& s : k.sections) {
        if (s.type == SHT_REL) {
            error = "section " + s.name + ": REL relocations are not supported (x86-64 uses RELA)";
            return false;
        }
        if (s.type != SHT_RELA)
            continue;
        if (s.entsize != 24 || s.info >= k.sections.size()) {
            error = "relocation section " + s.name + ": " +
                    (s.entsize != 24 ? "sh_entsize is " + std::to_string(s.entsize) + ", not 24"
                                     : "sh_info " + std::to_string(s.info) + " names no section");
            return false;
        }
        elf_rela_section rs{s.info, {}};
        for (uint64_t off = 0; off + 24 <= s.size; off += 24) {
            const uint8_t* p = &f[s.offset + off];
            uint64_t info = read_le(p + 8, 8);
            // r_info holds the type in its low half and the symbol in its high half:
            // 0x0000000500000002 is type 2 against symbol 5.
            elf_rela r{read_le(p, 8), uint32_t(info), uint32_t(info >> 32), int64_t(read_le(p + 16, 8))};
            // Symbol 0 means "no symbol" and is accepted even when the file has no symbol table.
            if (r.sym >= k.symbols.size() && r.sym != 0) {
                error = "relocation section " + s.name + " names a symbol outside the symbol table";
                return false;
            }
            rs.entries.push_back(r);
        }
        k.relas.push_back(std::move(rs));
    }
    return true;
}

} // namespace

bool read_kernel_elf(const std::vector<uint8_t>& f, kernel_elf& k, std::string& error)
{
    k = kernel_elf{};
    // The length test comes first: the reads at fixed header offsets, here and in the functions
    // called below, rely on these 64 bytes.
    if (f.size() < 64 || std::memcmp(f.data(), "\177ELF", 4) != 0) {
        error = "not an ELF file";
        return false;
    }
    if (f[4] != 2 || f[5] != 1) {
        error = "not a 64-bit little-endian ELF file";
        return false;
    }
    k.type = uint16_t(read_le(&f[0x10], 2));
    k.machine = uint16_t(read_le(&f[0x12], 2));
    k.entry = read_le(&f[0x18], 8);
    k.phoff = read_le(&f[0x20], 8);
    k.phnum = uint16_t(read_le(&f[0x38], 2));
    if (k.type != 2 || k.machine != 62) {
        error = "not an x86-64 executable (ET_EXEC, EM_X86_64)";
        return false;
    }
    if (f[6] != 1 || read_le(&f[0x14], 4) != 1) {
        error = "ELF version (e_ident[EI_VERSION], e_version) is not 1";
        return false;
    }
    if (const uint64_t ehsize = read_le(&f[0x34], 2); ehsize != 64) {
        error = "e_ehsize is " + std::to_string(ehsize) + ", not 64 (the size of an ELF64 header)";
        return false;
    }
    // The order matters: symbols need the section list, and relocations need both. The chain stops
    // at the first failure and can leave `k` partly filled, so its contents count only when this
    // returns true.
    return read_segments(f, k, error) && read_sections(f, k, error) && read_symbols(f, k, error) &&
           read_relas(f, k, error);
}
