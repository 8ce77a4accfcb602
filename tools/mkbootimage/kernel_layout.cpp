// Build-time checks of a kernel ELF against what the unpack routine can place, and the constants
// derived from its segments and sections.
#include <algorithm>
#include <cstdio>

#include "tools/mkbootimage/payload.h"

namespace {

constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t VIRT_MINUS_PHYS = KERNEL_VIRT_BASE - KERNEL_PHYS_BASE;
// The kernel's virtual mapping area is 1 GiB and the kernel never lies below 16 MiB in it.
constexpr uint64_t MAX_KERNEL_SIZE = 0x40000000 - KERNEL_PHYS_BASE;

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Rounds up to a 4 KiB page: 0x1001 becomes 0x2000, while 0x2000 stays as it is.
uint64_t page_up(uint64_t v) { return (v + 0xfff) & ~uint64_t(0xfff); }

// Checks one segment on its own, in an order where each test protects the next: p_paddr is known
// to be at or above the base before the base is subtracted, and the size limit then keeps later
// sums of address and size from wrapping.
bool check_segment(const elf_segment& s, size_t i, std::string& error)
{
    std::string name = "PT_LOAD segment " + std::to_string(i);
    // Zero is caught first, because zero modulo 2 MiB would pass as a multiple.
    if (!s.align || s.align % SIZE_2M) {
        error = name + ": p_align " + hex(s.align) + " is not a multiple of 2 MiB";
        return false;
    }
    if (s.vaddr - s.paddr != VIRT_MINUS_PHYS) {
        error = name + ": VMA - LMA is " + hex(s.vaddr - s.paddr) + ", not " + hex(VIRT_MINUS_PHYS);
        return false;
    }
    if (s.paddr < KERNEL_PHYS_BASE) {
        error = name + ": p_paddr " + hex(s.paddr) + " lies below the kernel's physical link address " +
                hex(KERNEL_PHYS_BASE);
        return false;
    }
    if (s.memsz < s.filesz) {
        error = name + ": p_memsz " + hex(s.memsz) + " is smaller than p_filesz " + hex(s.filesz);
        return false;
    }
    const uint64_t start = s.paddr - KERNEL_PHYS_BASE;
    // Written as a subtraction so that a huge p_memsz can't wrap the sum and pass.
    if (start > MAX_KERNEL_SIZE || s.memsz > MAX_KERNEL_SIZE - start) {
        error = name + ": p_paddr " + hex(s.paddr) + " + p_memsz " + hex(s.memsz) +
                " ends beyond the kernel mapping area (the kernel must end below physical " +
                hex(KERNEL_PHYS_BASE + MAX_KERNEL_SIZE) + ", virtual " + hex(KERNEL_VIRT_BASE + MAX_KERNEL_SIZE) + ")";
        return false;
    }
    // `start` is where the segment goes and s.offset where it comes from. A segment linked
    // 0x200000 above the base passes with file offset 0x200000 and fails with 0x1000, since it
    // would have to move up.
    if (start > s.offset) {
        error = name + ": file offset " + hex(s.offset) + " is below its offset in the kernel's memory " + hex(start) +
                " (p_paddr - " + hex(KERNEL_PHYS_BASE) +
                "); the image moves segments down in place, so link the "
                "kernel with its file offsets at or above those (-z max-page-size=0x200000)";
        return false;
    }
    return true;
}

// Segments are moved in table order inside one buffer: none may overlap another in memory, and
// none may overwrite the source of a later one.
bool check_order(const std::vector<const elf_segment*>& loads, std::string& error)
{
    for (size_t i = 0; i < loads.size(); i++) {
        const elf_segment& a = *loads[i];
        uint64_t dest = a.paddr - KERNEL_PHYS_BASE;
        for (size_t j = 0; j < loads.size(); j++) {
            if (j == i)
                continue;
            const elf_segment& b = *loads[j];
            // The ranges are half-open, so a segment may begin exactly where another ends. Memory
            // sizes are used here, so zero-filled tails count too.
            if (a.paddr < b.paddr + b.memsz && b.paddr < a.paddr + a.memsz) {
                error = "PT_LOAD segments " + std::to_string(i) + " and " + std::to_string(j) + " overlap";
                return false;
            }
            // Only later segments matter, as the earlier ones have already left their source. If
            // segment 0 goes to [0, 0x300000) and segment 1 still waits at file offset 0x200000,
            // its first bytes would be lost.
            if (j > i && dest < b.offset + b.filesz && b.offset < dest + a.filesz) {
                error = "moving PT_LOAD segment " + std::to_string(i) + " overwrites the source of segment " +
                        std::to_string(j);
                return false;
            }
        }
    }
    return true;
}

// Starts from the end of the file-backed bytes and moves down to the lowest allocated, non-empty
// NOBITS section inside the kernel's memory. Without section headers the starting value stands.
uint64_t bss_offset_of(const kernel_elf& elf, uint64_t memory_size, uint64_t file_bytes_end)
{
    uint64_t bss = file_bytes_end;
    for (const elf_section& s : elf.sections)
        if (s.type == SHT_NOBITS && (s.flags & SHF_ALLOC) && s.size && s.addr >= KERNEL_VIRT_BASE &&
            s.addr - KERNEL_VIRT_BASE < memory_size)
            bss = std::min(bss, s.addr - KERNEL_VIRT_BASE);
    return bss;
}

// The result is measured from the kernel's base to the end of the last executable section, so
// whatever lies in between counts as text.
uint64_t text_size_of(const kernel_elf& elf, const std::vector<const elf_segment*>& loads)
{
    uint64_t end = 0;
    for (const elf_section& s : elf.sections)
        if ((s.flags & SHF_ALLOC) && (s.flags & SHF_EXECINSTR) && s.addr >= KERNEL_VIRT_BASE)
            end = std::max(end, s.addr + s.size - KERNEL_VIRT_BASE);
    // With no executable section to go by, the executable segments give the end instead.
    if (!end)
        for (const elf_segment* s : loads)
            if (s->flags & PF_X)
                end = std::max(end, s->paddr + s->memsz - KERNEL_PHYS_BASE);
    return page_up(end);
}

// The entry is compared with physical addresses, and with p_filesz rather than p_memsz, so an
// entry in a zero-filled tail is refused.
bool check_entry(const kernel_elf& elf, const std::vector<const elf_segment*>& loads, std::string& error)
{
    for (const elf_segment* s : loads)
        if ((s->flags & PF_X) && elf.entry >= s->paddr && elf.entry < s->paddr + s->filesz)
            return true;
    error = "entry point " + hex(elf.entry) + " (a physical address) is not inside the kernel's loaded code";
    return false;
}

} // namespace

bool check_kernel_layout(const kernel_elf& elf, kernel_layout& out, std::string& error)
{
    out = kernel_layout{};
    // These pointers refer into elf.segments, which must not change meanwhile. Segment numbers in
    // the messages count PT_LOAD entries only, not rows of the program header table.
    std::vector<const elf_segment*> loads;
    for (const elf_segment& s : elf.segments)
        if (s.type == PT_LOAD)
            loads.push_back(&s);
    if (loads.empty()) {
        error = "no PT_LOAD segment";
        return false;
    }
    // The link address first: a kernel linked elsewhere fails every later check for that one reason.
    uint64_t lowest = UINT64_MAX;
    for (const elf_segment* s : loads)
        lowest = std::min(lowest, s->paddr);
    if (lowest != KERNEL_PHYS_BASE) {
        error = "the kernel is linked at physical " + hex(lowest) + " (its lowest PT_LOAD), not at " +
                hex(KERNEL_PHYS_BASE) + ": link it at virtual " + hex(KERNEL_VIRT_BASE) + ", physical " +
                hex(KERNEL_PHYS_BASE);
        return false;
    }
    uint64_t mem_end = 0, file_bytes_end = 0;
    for (size_t i = 0; i < loads.size(); i++) {
        const elf_segment& s = *loads[i];
        // Has to pass before the sums below, which rely on its limits.
        if (!check_segment(s, i, error))
            return false;
        mem_end = std::max(mem_end, s.paddr + s.memsz - KERNEL_PHYS_BASE);
        file_bytes_end = std::max(file_bytes_end, s.paddr + s.filesz - KERNEL_PHYS_BASE);
        out.file_end = std::max(out.file_end, s.offset + s.filesz);
        // Half-open ranges relative to the kernel's base, leaving out zero-filled tails.
        out.limits.file_backed.emplace_back(s.paddr - KERNEL_PHYS_BASE, s.paddr + s.filesz - KERNEL_PHYS_BASE);
    }
    // Runs once every segment has passed check_segment, because its own additions assume bounded
    // addresses.
    if (!check_order(loads, error))
        return false;
    out.memory_size = page_up(mem_end);
    if (out.memory_size > MAX_KERNEL_SIZE) {
        error = "the kernel occupies " + hex(out.memory_size) + " bytes, more than the kernel mapping area allows";
        return false;
    }
    out.bss_offset = bss_offset_of(elf, out.memory_size, file_bytes_end);
    out.text_size = text_size_of(elf, loads);
    out.limits.memory_size = out.memory_size;
    out.limits.bss_offset = out.bss_offset;
    // The program headers may lie behind the last segment's bytes, so the end of the needed file
    // data must cover them as well.
    out.file_end = std::max(out.file_end, elf.phoff + uint64_t(elf.phnum) * 56);
    // `out` is already filled at this point, so a false result does not mean that it is empty.
    return check_entry(elf, loads, error);
}
