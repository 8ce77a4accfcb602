#include "tools/mkbootimage/pm_elf.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t sht_symtab = 2, sht_nobits = 8;
constexpr uint64_t shf_alloc = 2;
constexpr uint16_t shn_undef = 0;
constexpr uint64_t max_flat = 256u << 20; // a protected-mode part is far smaller than this

template <typename T> bool read_at(const std::vector<uint8_t>& file, uint64_t offset, T& value)
{
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return true;
}

struct shdr {
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t addralign, entsize;
};
// read_at copies file bytes straight into the struct, so padding or a changed member would shift
// the fields.
static_assert(sizeof(shdr) == 64);

struct sym {
    uint32_t name;
    uint8_t info, other;
    uint16_t shndx;
    uint64_t value, size;
};
static_assert(sizeof(sym) == 24);

bool string_at(const std::vector<uint8_t>& file, const shdr& table, uint32_t index, std::string& out)
{
    if (index >= table.size || table.offset > file.size() || table.size > file.size() - table.offset)
        return false;
    const char* begin = reinterpret_cast<const char*>(file.data() + table.offset + index);
    out.assign(begin, strnlen(begin, table.size - index));
    return true;
}

bool read_symbols(const std::vector<uint8_t>& file, const std::vector<shdr>& sh, pm_elf& out, std::string& error)
{
    for (const shdr& table : sh) {
        if (table.type != sht_symtab)
            continue;
        if (table.link >= sh.size()) {
            error = "symbol table without a string table";
            return false;
        }
        std::map<std::string, uint64_t> locals;
        for (uint64_t off = sizeof(sym); off + sizeof(sym) <= table.size; off += sizeof(sym)) {
            sym s{};
            std::string name;
            if (!read_at(file, table.offset + off, s) || !string_at(file, sh[table.link], s.name, name)) {
                error = "symbol table runs past the end of the file";
                return false;
            }
            if (s.shndx == shn_undef || name.empty())
                continue;
            if ((s.info >> 4) == 0)
                locals.emplace(name, s.value);
            else
                out.symbols[name] = s.value;
        }
        for (const auto& [name, value] : locals)
            out.symbols.emplace(name, value);
    }
    return true;
}

} // namespace

bool read_pm_elf(const std::vector<uint8_t>& file, pm_elf& out, std::string& error)
{
    out = pm_elf{};
    static const uint8_t magic[] = {0x7f, 'E', 'L', 'F', 2, 1};
    if (file.size() < 64 || std::memcmp(file.data(), magic, sizeof(magic)) != 0) {
        error = "not an ELF64 little-endian file";
        return false;
    }
    uint64_t shoff = 0;
    uint16_t shentsize = 0, shnum = 0, shstrndx = 0;
    if (!read_at(file, 0x28, shoff) || !read_at(file, 0x3a, shentsize) || !read_at(file, 0x3c, shnum) ||
        !read_at(file, 0x3e, shstrndx) || shentsize != sizeof(shdr) || shnum == 0 || shstrndx >= shnum) {
        error = "ELF file without usable section headers";
        return false;
    }
    std::vector<shdr> sh(shnum);
    for (uint16_t i = 0; i < shnum; ++i) {
        if (!read_at(file, shoff + uint64_t(i) * sizeof(shdr), sh[i])) {
            error = "section headers run past the end of the file";
            return false;
        }
    }
    for (const shdr& s : sh) {
        if (!(s.flags & shf_alloc) || s.size == 0)
            continue;
        pm_elf_section section;
        if (!string_at(file, sh[shstrndx], s.name, section.name)) {
            error = "bad section name";
            return false;
        }
        section.addr = s.addr;
        section.size = s.size;
        section.has_bits = s.type != sht_nobits;
        if (s.addr > max_flat || s.size > max_flat - s.addr) {
            error = "section " + section.name + " lies beyond the protected-mode part's size limit";
            return false;
        }
        if (section.has_bits) {
            if (s.offset > file.size() || s.size > file.size() - s.offset) {
                error = "section " + section.name + " runs past the end of the file";
                return false;
            }
            if (out.flat.size() < s.addr + s.size)
                out.flat.resize(s.addr + s.size);
            std::memcpy(out.flat.data() + s.addr, file.data() + s.offset, s.size);
        }
        out.sections.push_back(section);
    }
    std::sort(out.sections.begin(), out.sections.end(),
              [](const pm_elf_section& a, const pm_elf_section& b) { return a.addr < b.addr; });
    return read_symbols(file, sh, out, error);
}
