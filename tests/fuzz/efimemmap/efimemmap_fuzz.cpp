// Fuzz target of the stub's conversion of the firmware's final memory map into the e820 table and
// its SETUP_E820_EXT node: descriptors of any type, size and placement at a descriptor stride of
// 40..96 bytes in steps of 8 (the map fetch refuses smaller ones; the stub's walkers address
// descriptors as records, so a stride off 8 would misalign them), in a map buffer of exactly the size the map
// declares, with an extension buffer of any size and a setup_data chain already in the page (at
// times one that loops, which gets the extension at its head).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "efistub/stub.h"
#include "include/boot_params.h"
#include "include/setup_data.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

int unaccepted_notes;

// The console the stub's warnings go to, counting what it is given.
size_t console_units;
EFIAPI EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text)
{
    while (*text++)
        console_units++;
    return EFI_SUCCESS;
}
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out = {};
EFI_SYSTEM_TABLE systab = {};

bool mergeable(const boot_e820_entry& a, const boot_e820_entry& b)
{
    return a.type == b.type && a.addr + a.size == b.addr;
}

} // namespace

void note_unaccepted_range(uint64_t, uint64_t) { unaccepted_notes++; }
// The PE entry, which owns it, is not linked.
EFI_SYSTEM_TABLE* efi_systab_ptr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static boot_params page;
    page = {};
    console_units = 0;
    con_out.OutputString = output_string;
    systab.ConOut = &con_out;
    efi_systab_ptr = &systab;
    unaccepted_notes = 0;

    // The map: whole descriptors, types mostly the ones firmware uses, addresses often contiguous.
    const uint32_t stride = 8 * in.ConsumeIntegralInRange<uint32_t>(5, 12);
    const bool patterned = in.ConsumeBool();
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(patterned ? 100 : 0, patterned ? 400 : 150);
    std::vector<uint8_t> map(size_t(count) * stride + in.ConsumeIntegralInRange<uint32_t>(0, stride - 1));
    uint64_t address = in.ConsumeIntegral<uint64_t>() & 0xfffffffff000ull;
    int unaccepted = 0;
    // Either every descriptor from the input, or (so that maps past the page's 128 entries are
    // cheap to reach) descriptors cycling through a short pattern of types, sizes and gaps.
    std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 16));
    if (pattern.empty())
        pattern.push_back(7);
    for (uint32_t i = 0; i < count; i++) {
        EFI_MEMORY_DESCRIPTOR d = {};
        if (patterned) {
            const uint8_t p = pattern[i % pattern.size()];
            d.Type = p % 17;
            d.NumberOfPages = 1 + (p >> 5);
            d.PhysicalStart = address + ((p & 0x10) ? EFI_PAGE_SIZE : 0);
        } else {
            d.Type = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 16) : in.ConsumeIntegral<uint32_t>();
            d.NumberOfPages =
                in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(1, 0x100000) : in.ConsumeIntegral<uint64_t>();
            d.PhysicalStart = in.ConsumeIntegralInRange<int>(0, 3) ? address : in.ConsumeIntegral<uint64_t>();
        }
        address = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        std::memcpy(map.data() + size_t(i) * stride, &d, sizeof d);
        unaccepted += d.Type == EfiUnacceptedMemoryType;
    }
    page.efi_info.efi_memdesc_size = stride;
    page.efi_info.efi_memmap_size = uint32_t(map.size());
    const uint64_t map_at = efi_addr(map.data());
    page.efi_info.efi_memmap = uint32_t(map_at);
    page.efi_info.efi_memmap_hi = uint32_t(map_at >> 32);

    // A chain of nodes the loader or the stub put there earlier.
    std::vector<std::vector<uint8_t>> nodes(in.ConsumeIntegralInRange<size_t>(0, 3), std::vector<uint8_t>(32, 0));
    for (size_t i = 0; i < nodes.size(); i++) {
        auto* node = reinterpret_cast<setup_data*>(nodes[i].data());
        node->type = SETUP_PCI;
        node->len = 16;
        node->next = i + 1 < nodes.size() ? efi_addr(nodes[i + 1].data()) : 0;
    }
    // Sometimes the loader's chain loops back on itself.
    const bool cyclic = !nodes.empty() && in.ConsumeIntegralInRange<int>(0, 7) == 0;
    if (cyclic)
        reinterpret_cast<setup_data*>(nodes.back().data())->next =
            efi_addr(nodes[in.ConsumeIntegralInRange<size_t>(0, nodes.size() - 1)].data());
    page.hdr.setup_data = nodes.empty() ? 0 : efi_addr(nodes[0].data());

    const size_t ext_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 16 + 20 * 200) : 0;
    std::vector<uint8_t> ext(ext_size);
    auto* e820ext = ext_size ? reinterpret_cast<setup_data*>(ext.data()) : nullptr;

    const uint64_t link = e820ext ? efi_e820_ext_link(&page) : 0;
    const EFI_STATUS status = efi_convert_final_memmap(&page, e820ext, ext_size, link);
    if (status != EFI_SUCCESS) {
        // No room for the rest of the map, or no descriptor at all.
        FUZZ_CHECK(status == EFI_BUFFER_TOO_SMALL || (status == EFI_LOAD_ERROR && count == 0));
        return 0;
    }
    // A chain that never ends was refused, with a warning, before the conversion: the extension,
    // when used, goes at its head and the loop stays as it was.
    FUZZ_CHECK((console_units == 0) == !(cyclic && e820ext));
    if (cyclic) {
        FUZZ_CHECK(page.e820_entries <= E820_MAX_ENTRIES_ZEROPAGE);
        const uint64_t first = efi_addr(nodes[0].data());
        if (page.hdr.setup_data != first)
            FUZZ_CHECK(e820ext && page.hdr.setup_data == efi_addr(e820ext) && e820ext->next == first &&
                       e820ext->type == SETUP_E820_EXT && page.e820_entries == E820_MAX_ENTRIES_ZEROPAGE);
        return 0;
    }
    FUZZ_CHECK(unaccepted_notes == unaccepted);
    FUZZ_CHECK(page.e820_entries <= E820_MAX_ENTRIES_ZEROPAGE);
    // The whole table in order: page entries, then the extension's (when it was appended).
    std::vector<boot_e820_entry> table(page.e820_table, page.e820_table + page.e820_entries);
    uint64_t tail = page.hdr.setup_data;
    size_t chain = 0;
    for (; tail && chain < nodes.size(); chain++)
        tail = reinterpret_cast<setup_data*>(tail)->next;
    if (tail) {
        FUZZ_CHECK(tail == efi_addr(e820ext) && e820ext->type == SETUP_E820_EXT && e820ext->next == 0);
        FUZZ_CHECK(page.e820_entries == E820_MAX_ENTRIES_ZEROPAGE);
        FUZZ_CHECK(e820ext->len % sizeof(boot_e820_entry) == 0 && 16 + uint64_t(e820ext->len) <= ext_size);
        const auto* extra = reinterpret_cast<const boot_e820_entry*>(e820ext->data);
        table.insert(table.end(), extra, extra + e820ext->len / sizeof(boot_e820_entry));
    }
    for (size_t i = 0; i < table.size(); i++) {
        FUZZ_CHECK(table[i].type >= E820_TYPE_RAM && table[i].type <= E820_TYPE_PMEM);
        if (i)
            FUZZ_CHECK(!mergeable(table[i - 1], table[i]));
    }
    FUZZ_CHECK(table.size() <= count);
    return 0;
}
