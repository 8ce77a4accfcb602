// build_payload: checks the kernel, derives the relocation lists and the build-time constants,
// and compresses the decompressed image into the payload's gzip member.
#include "tools/mkbootimage/payload.h"

#include <algorithm>
#include <cstddef>

#include "tools/mkbootimage/gzip_member.h"

namespace {

// The ELF file up to the end of its loaded bytes, without section headers (the unpack routine reads
// only the ELF header and program headers), padded so the relocation block's words are aligned.
std::vector<uint8_t> loadable_elf(const std::vector<uint8_t>& elf, uint64_t file_end)
{
    file_end = std::max<uint64_t>(file_end, 64); // the ELF header itself (the reader checked it is there)
    std::vector<uint8_t> out(elf.begin(), elf.begin() + std::ptrdiff_t(file_end));
    write_le(&out[0x28], 8, 0); // e_shoff
    write_le(&out[0x3a], 2, 0); // e_shentsize
    write_le(&out[0x3c], 2, 0); // e_shnum
    write_le(&out[0x3e], 2, 0); // e_shstrndx
    out.resize((out.size() + 7) & ~size_t(7), 0);
    return out;
}

void apply_image_faults(const kernel_elf& k, const payload_options& opt, std::vector<uint8_t>& image)
{
    if (opt.test_bad_elf_magic)
        image[0] = 0;
    if (opt.test_bad_p_align) {
        for (uint16_t i = 0; i < k.phnum; i++) {
            if (k.segments[i].type != PT_LOAD)
                continue;
            write_le(&image[k.phoff + 56 * i + 0x30], 8, 0x1000);
            break;
        }
    }
}

} // namespace

bool build_payload(const std::vector<uint8_t>& elf, const payload_options& opt, payload_result& out, std::string& error)
{
    out = payload_result{};
    kernel_elf k;
    if (!read_kernel_elf(elf, k, error))
        return false;
    kernel_layout layout;
    if (!check_kernel_layout(k, layout, error))
        return false;
    if (!collect_relocations(k, layout.limits, out.lists, error))
        return false;

    relocation_lists lists = out.lists;
    if (opt.test_reloc_outside)
        lists.rel64.push_back(uint32_t(KERNEL_VIRT_BASE + layout.bss_offset + 0x1000));
    out.image = loadable_elf(elf, layout.file_end);
    apply_image_faults(k, opt, out.image);
    std::vector<uint8_t> block = encode_relocation_block(lists);
    out.image.insert(out.image.end(), block.begin(), block.end());
    if (out.image.size() >= (uint64_t(1) << 32)) {
        error = "the decompressed image does not fit in 4 GiB";
        return false;
    }
    if (!gzip_compress(out.image, opt.gzip_file_name, out.gzip, error))
        return false;
    if (opt.test_corrupt_deflate) {
        size_t first = GZIP_HEADER_SIZE + (opt.gzip_file_name.empty() ? 0 : opt.gzip_file_name.size() + 1);
        out.gzip[first] |= 0x06; // block type 3 is reserved: the decoder stops at once
    }

    out.compressed_payload_length = out.gzip.size();
    out.decompressed_image_length = out.image.size();
    out.kernel_memory_size = layout.memory_size;
    out.kernel_text_size = layout.text_size;
    out.default_load_address = KERNEL_PHYS_BASE;
    out.kernel_bss_offset = layout.bss_offset;
    out.entry_offset = k.entry - KERNEL_PHYS_BASE;
    return true;
}
