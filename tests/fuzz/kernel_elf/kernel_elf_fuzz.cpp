// Fuzz target of mkbootimage's reading of a kernel ELF file (any file a user hands the tool): the
// ELF reader, the layout checks and the relocation sorting. Every relocation the builder accepts
// must name a field that ends at or below kernel_bss_offset and lies in the file's loaded bytes,
// which is what the run-time relocation relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fuzz/common/fuzz_check.h"
#include "tools/mkbootimage/kernel_elf.h"
#include "tools/mkbootimage/payload.h"
#include "tools/mkbootimage/relocations.h"

namespace {

// A list entry is the low half of the field's link-time address (0xffffffff81000000 based).
uint64_t field_offset(uint32_t entry) { return uint64_t(int64_t(int32_t(entry))) + 0x7f000000; }

bool file_backed(const relocation_limits& limits, uint64_t start, uint64_t end)
{
    for (const auto& [from, to] : limits.file_backed)
        if (start >= from && end <= to)
            return true;
    return false;
}

void check_list(const std::vector<uint32_t>& list, uint64_t width, const relocation_limits& limits)
{
    for (uint32_t entry : list) {
        FUZZ_CHECK(entry != 0); // 0 ends a list in the block
        const uint64_t offset = field_offset(entry);
        FUZZ_CHECK(offset <= limits.bss_offset && limits.bss_offset - offset >= width);
        FUZZ_CHECK(file_backed(limits, offset, offset + width));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> file(data, data + size);
    kernel_elf elf;
    std::string error;
    if (!read_kernel_elf(file, elf, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    kernel_layout layout;
    if (!check_kernel_layout(elf, layout, error))
        return 0;
    FUZZ_CHECK(layout.bss_offset <= layout.memory_size);
    relocation_lists lists;
    if (!collect_relocations(elf, layout.limits, lists, error))
        return 0;
    check_list(lists.rel32, 4, layout.limits);
    check_list(lists.inverse, 4, layout.limits);
    check_list(lists.rel64, 8, layout.limits);
    const std::vector<uint8_t> block = encode_relocation_block(lists);
    FUZZ_CHECK(block.size() == 4 * (3 + lists.rel32.size() + lists.inverse.size() + lists.rel64.size()));
    return 0;
}
