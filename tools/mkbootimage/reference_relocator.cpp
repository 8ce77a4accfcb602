// Reference relocation straight from the RELA sections: each field is recomputed as the linker
// would have computed it for a kernel linked at the displaced address.
#include "tools/mkbootimage/reference_relocator.h"

#include <algorithm>
#include <cstring>

#include "tools/mkbootimage/kernel_elf.h"
#include "tools/mkbootimage/relocations.h"

namespace {

// Addresses in the upper 2 GiB belong to the kernel's mapping and move with it; anything else is
// an absolute address. This deliberately does not reuse the builder's section-based rule.
bool moves(uint64_t address) { return address >= 0xffffffff80000000ull; }

} // namespace

bool reference_relocate(const std::vector<uint8_t>& file, int64_t d, std::vector<uint8_t>& out, std::string& error)
{
    kernel_elf k;
    if (!read_kernel_elf(file, k, error))
        return false;
    uint64_t end = 0;
    for (const elf_segment& s : k.segments)
        if (s.type == PT_LOAD)
            end = std::max(end, s.paddr + s.memsz - KERNEL_PHYS_BASE);
    out.assign(end, 0);
    for (const elf_segment& s : k.segments)
        if (s.type == PT_LOAD)
            std::memcpy(&out[s.paddr - KERNEL_PHYS_BASE], &file[s.offset], s.filesz);

    for (const elf_rela_section& rs : k.relas) {
        if (!(k.sections[rs.target].flags & SHF_ALLOC))
            continue;
        for (const elf_rela& r : rs.entries) {
            uint64_t sym = r.sym ? k.symbols[r.sym].value : 0;
            uint64_t target = sym + uint64_t(r.addend);
            uint64_t place = r.offset;
            uint64_t new_target = moves(sym) && r.sym ? target + uint64_t(d) : target;
            uint64_t new_place = place + uint64_t(d);
            uint64_t value;
            int width;
            switch (r.type) {
            case R_X86_64_64:
                value = new_target, width = 8;
                break;
            case R_X86_64_32:
            case R_X86_64_32S:
                value = new_target, width = 4;
                break;
            case R_X86_64_PC32:
            case R_X86_64_PLT32:
                value = new_target - new_place, width = 4;
                break;
            case R_X86_64_PC64:
                value = new_target - new_place, width = 8;
                break;
            case R_X86_64_NONE:
            case R_X86_64_SIZE32:
            case R_X86_64_SIZE64:
                continue;
            default:
                error = "reference: unsupported " + relocation_type_name(r.type);
                return false;
            }
            uint64_t off = place - KERNEL_VIRT_BASE;
            if (place < KERNEL_VIRT_BASE || off + uint64_t(width) > out.size()) {
                error = "reference: field outside the kernel";
                return false;
            }
            write_le(&out[off], width, value);
        }
    }
    return true;
}
