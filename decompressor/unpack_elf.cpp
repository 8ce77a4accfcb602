// The ELF stage of the unpack: the program headers are copied out (placing the first segment
// overwrites them) and every load segment is moved to its place inside the same buffer.
#include "decompressor/unpack.h"
#include "lib/boot_heap.h"
#include "lib/string.h"

namespace {

constexpr uint32_t PT_LOAD = 1;
constexpr uint64_t PHDR_SIZE = 56;
constexpr uint64_t ALIGN_2M_MASK = 0x1fffff;

struct elf64_header {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version;
    uint64_t entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
static_assert(__builtin_offsetof(elf64_header, entry) == 0x18);
static_assert(__builtin_offsetof(elf64_header, phoff) == 0x20);
static_assert(__builtin_offsetof(elf64_header, phnum) == 0x38);

struct elf64_phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
static_assert(sizeof(elf64_phdr) == PHDR_SIZE);
static_assert(__builtin_offsetof(elf64_phdr, paddr) == 0x18);
static_assert(__builtin_offsetof(elf64_phdr, filesz) == 0x20);
static_assert(__builtin_offsetof(elf64_phdr, align) == 0x30);

// True when [offset, offset + size) lies inside the first `length` bytes; a length of 0 (unknown)
// bounds nothing.
bool inside_image(uint64_t offset, uint64_t size, uint64_t length)
{
    return !length || (offset <= length && size <= length - offset);
}

} // namespace

bool place_elf_segments(uint8_t* output, uint64_t image_length, decompress_error_callback error, uint64_t& entry)
{
    elf64_header ehdr;
    __builtin_memcpy(&ehdr, output, sizeof ehdr);
    if (ehdr.ident[0] != 0x7f || ehdr.ident[1] != 'E' || ehdr.ident[2] != 'L' || ehdr.ident[3] != 'F') {
        error("Kernel is not a valid ELF file");
        return false;
    }
    auto* phdrs = static_cast<elf64_phdr*>(boot_heap_alloc(int32_t(ehdr.phnum * PHDR_SIZE)));
    if (!phdrs) {
        error("Failed to allocate space for phdrs");
        return false;
    }
    const char* failure = nullptr;
    // Nothing checks the inflated bytes (the raw stream has no checksum): tables and moves stay
    // inside the decompressed image, each destination at or below its source as the builder makes it.
    if (!inside_image(ehdr.phoff, ehdr.phnum * PHDR_SIZE, image_length))
        failure = "Program headers lie outside the decompressed kernel";
    else
        memcpy(phdrs, output + ehdr.phoff, ehdr.phnum * PHDR_SIZE);

    for (uint16_t i = 0; !failure && i < ehdr.phnum; i++) {
        const elf64_phdr& ph = phdrs[i];
        if (ph.type != PT_LOAD)
            continue;
        if (ph.align & ALIGN_2M_MASK)
            failure = "Alignment of LOAD segment isn't multiple of 2MB";
        else if (image_length && (ph.paddr < KERNEL_LINK_PHYS || ph.paddr - KERNEL_LINK_PHYS > ph.offset ||
                                  !inside_image(ph.offset, ph.filesz, image_length)))
            failure = "LOAD segment lies outside the decompressed kernel";
        else
            memmove(output + (ph.paddr - KERNEL_LINK_PHYS), output + ph.offset, ph.filesz);
    }
    boot_heap_free(phdrs);
    if (failure) {
        error(failure);
        return false;
    }
    entry = ehdr.entry;
    return true;
}
