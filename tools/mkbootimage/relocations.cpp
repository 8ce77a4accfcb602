// Classification of the kernel's relocations into the lists the unpack routine applies.
#include "tools/mkbootimage/relocations.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

enum class field_kind { absolute, pc_relative, ignored, refused };

struct field_class {
    field_kind kind;
    int width;
};

field_class classify_type(uint32_t type)
{
    switch (type) {
    case R_X86_64_64:
        return {field_kind::absolute, 8};
    case R_X86_64_32:
    case R_X86_64_32S:
        return {field_kind::absolute, 4};
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
        return {field_kind::pc_relative, 4};
    case R_X86_64_PC64:
        return {field_kind::pc_relative, 8};
    case R_X86_64_NONE:
    case R_X86_64_SIZE32:
    case R_X86_64_SIZE64:
        return {field_kind::ignored, 0};
    default:
        return {field_kind::refused, 0};
    }
}

bool inside_file_bytes(const relocation_limits& limits, uint64_t offset, int width)
{
    for (const auto& [start, end] : limits.file_backed)
        if (offset >= start && offset + uint64_t(width) <= end)
            return true;
    return false;
}

std::string describe(const kernel_elf& elf, const elf_rela& r)
{
    std::string s = relocation_type_name(r.type) + " at " + hex(r.offset);
    if (r.sym && r.sym < elf.symbols.size())
        s += " against " + elf.symbols[r.sym].name;
    return s;
}

} // namespace

std::string relocation_type_name(uint32_t type)
{
    switch (type) {
    case R_X86_64_64:
        return "R_X86_64_64";
    case R_X86_64_PC32:
        return "R_X86_64_PC32";
    case R_X86_64_PLT32:
        return "R_X86_64_PLT32";
    case R_X86_64_32:
        return "R_X86_64_32";
    case R_X86_64_32S:
        return "R_X86_64_32S";
    case R_X86_64_PC64:
        return "R_X86_64_PC64";
    case R_X86_64_GOTPCREL:
        return "R_X86_64_GOTPCREL";
    case R_X86_64_GOTPCRELX:
        return "R_X86_64_GOTPCRELX";
    case R_X86_64_REX_GOTPCRELX:
        return "R_X86_64_REX_GOTPCRELX";
    default:
        return "relocation type " + std::to_string(type);
    }
}

bool symbol_moves(const kernel_elf& elf, uint32_t sym, uint64_t memory_size)
{
    if (sym == 0)
        return false; // no symbol: the target is the addend, an absolute address
    const elf_symbol& s = elf.symbols[sym];
    if (s.shndx == SHN_ABS || s.shndx == SHN_UNDEF || s.shndx >= elf.sections.size())
        return false;
    const elf_section& sec = elf.sections[s.shndx];
    // A section linked outside the kernel (for example at address 0) does not move with it.
    return (sec.flags & SHF_ALLOC) && sec.addr >= KERNEL_VIRT_BASE && sec.addr - KERNEL_VIRT_BASE <= memory_size;
}

bool collect_relocations(const kernel_elf& elf, const relocation_limits& limits, relocation_lists& out,
                         std::string& error)
{
    out = relocation_lists{};
    // Without the linker's relocation sections nothing says which fields hold addresses: the image
    // could move the kernel physically but never to another virtual address.
    if (std::none_of(elf.relas.begin(), elf.relas.end(),
                     [&](const elf_rela_section& rs) { return elf.sections[rs.target].flags & SHF_ALLOC; })) {
        error = "the kernel carries no relocation sections for its loaded code and data, so its virtual address "
                "could never be randomised: link it with its relocations emitted (ld --emit-relocs, or "
                "-Wl,--emit-relocs when the compiler links)";
        return false;
    }
    for (const elf_rela_section& rs : elf.relas) {
        const elf_section& target = elf.sections[rs.target];
        if (!(target.flags & SHF_ALLOC))
            continue; // debug information and the like: not loaded
        for (const elf_rela& r : rs.entries) {
            field_class fc = classify_type(r.type);
            if (fc.kind == field_kind::ignored)
                continue;
            if (fc.kind == field_kind::refused) {
                error = "unsupported relocation: " + describe(elf, r);
                return false;
            }
            if (r.sym && elf.symbols[r.sym].shndx == SHN_UNDEF && elf.symbols[r.sym].bind != 2) {
                error = "relocation against an undefined symbol: " + describe(elf, r);
                return false;
            }
            bool moves = symbol_moves(elf, r.sym, limits.memory_size);
            std::vector<uint32_t>* list = nullptr;
            if (fc.kind == field_kind::absolute && moves)
                list = fc.width == 8 ? &out.rel64 : &out.rel32;
            if (fc.kind == field_kind::pc_relative && !moves) {
                if (fc.width != 4) {
                    error = "64-bit PC-relative field to a target that does not move cannot be expressed: " +
                            describe(elf, r);
                    return false;
                }
                list = &out.inverse;
            }
            if (!list)
                continue;
            uint64_t offset = r.offset - KERNEL_VIRT_BASE;
            if (r.offset < KERNEL_VIRT_BASE || offset >= limits.memory_size) {
                error = "relocated field outside the kernel: " + describe(elf, r);
                return false;
            }
            if (offset + uint64_t(fc.width) > limits.bss_offset) {
                error = "relocated field beyond kernel_bss_offset " + hex(limits.bss_offset) + ": " + describe(elf, r);
                return false;
            }
            if (!inside_file_bytes(limits, offset, fc.width)) {
                error = "relocated field not inside a loaded segment's file bytes: " + describe(elf, r);
                return false;
            }
            list->push_back(uint32_t(r.offset));
        }
    }
    for (auto* list : {&out.rel32, &out.inverse, &out.rel64})
        std::sort(list->begin(), list->end());
    std::vector<uint32_t> all;
    for (auto* list : {&out.rel32, &out.inverse, &out.rel64})
        all.insert(all.end(), list->begin(), list->end());
    std::sort(all.begin(), all.end());
    auto dup = std::adjacent_find(all.begin(), all.end());
    if (dup != all.end()) {
        error = "two relocations apply to the field at " + hex(0xffffffff00000000ull | *dup);
        return false;
    }
    return true;
}

std::vector<uint8_t> encode_relocation_block(const relocation_lists& lists)
{
    std::vector<uint32_t> words;
    words.push_back(0);
    words.insert(words.end(), lists.rel64.rbegin(), lists.rel64.rend());
    words.push_back(0);
    words.insert(words.end(), lists.inverse.rbegin(), lists.inverse.rend());
    words.push_back(0);
    words.insert(words.end(), lists.rel32.rbegin(), lists.rel32.rend());
    std::vector<uint8_t> block(words.size() * 4);
    for (size_t i = 0; i < words.size(); i++)
        write_le(&block[4 * i], 4, words[i]);
    return block;
}
