#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

using slots_test = kaslr_test;

// Not a multiple of the 16 MiB step, so the divisions in the expected counts have to round down.
constexpr uint64_t image = 56 * MiB;

TEST_F(slots_test, slot_choice_walks_the_spans_in_order)
{
    placement.spans[0] = {16 * MiB, 3};
    placement.spans[1] = {4 * GiB, 2};
    placement.slot_span_count = 2;
    placement.slot_total = 5;
    // Slots 0 to 2 lie in the first span, so number 3 is the first slot of the second.
    EXPECT_EQ(kaslr_slot_address(3), 4 * GiB);
    EXPECT_EQ(kaslr_slot_address(2), 48 * MiB);
    // Numbers beyond the total are reduced first: 5004 modulo 5 is 4, the second slot of the
    // second span.
    EXPECT_EQ(kaslr_slot_address(5 * 1000 + 4), 4 * GiB + 16 * MiB);
    EXPECT_EQ(kaslr_slot_address(0), 16 * MiB);
}

TEST_F(slots_test, one_free_piece_gives_one_span)
{
    scan_region_for_slots(16 * MiB, 2 * GiB - 16 * MiB, 16 * MiB, image);
    // 1 + (2032 - 56) / 16 = 124, with sizes in MiB.
    EXPECT_EQ(spans(), (std::vector<slot_span>{{16 * MiB, 124}}));
    EXPECT_EQ(placement.slot_total, 124u);
}

TEST_F(slots_test, region_is_clipped_to_minimum_and_limit_and_aligned)
{
    placement.mem_limit = 1 * GiB;
    // The arguments are start, size, minimum and image size. The limit cuts the end to 1 GiB,
    // which leaves 1 + (1024 - 32 - 56) / 16 = 59 slots.
    scan_region_for_slots(1 * MiB, 8 * GiB, 17 * MiB, image);
    // Starts at 32 MiB (17 MiB aligned up); the last slot, 960 MiB, still ends below 1 GiB.
    EXPECT_EQ(spans(), (std::vector<slot_span>{{32 * MiB, 59}}));
}

TEST_F(slots_test, region_too_small_or_below_minimum_gives_nothing)
{
    // One byte short of the image.
    scan_region_for_slots(16 * MiB, image - 1, 16 * MiB, image);
    // Ends exactly at the minimum, so nothing is left after clipping.
    scan_region_for_slots(0, 16 * MiB, 16 * MiB, image);
    // Start plus size is exactly 2^64, which wraps to 0 in 64 bits.
    scan_region_for_slots(0xfffffffffff00000ull, 0x100000, 16 * MiB, image);
    EXPECT_TRUE(spans().empty());
}

TEST_F(slots_test, avoided_ranges_split_the_region)
{
    placement.avoid[1] = {512 * MiB + 5, 1 * MiB}; // initrd
    placement.avoid[3] = {100 * MiB, 4096};        // page: piece below it is too small
    placement.avoid[5] = {2 * GiB, 64 * MiB};      // memmap=64M$2G
    scan_region_for_slots(64 * MiB, 4 * GiB - 64 * MiB, 16 * MiB, image);
    EXPECT_EQ(spans(), (std::vector<slot_span>{{112 * MiB, 1 + (512 * MiB + 5 - 112 * MiB - image) / (16 * MiB)},
                                               {528 * MiB, 1 + (2 * GiB - 528 * MiB - image) / (16 * MiB)},
                                               {2 * GiB + 64 * MiB, 1 + (2 * GiB - 64 * MiB - image) / (16 * MiB)}}));
}

TEST_F(slots_test, setup_data_nodes_and_indirect_blocks_are_avoided)
{
    node(0x20000, 0x21000, SETUP_PCI, 16);
    node(0x21000, 0x22000, SETUP_INDIRECT, 24);
    setup_indirect* ind = phys_ptr<setup_indirect>(0x21010);
    *ind = {SETUP_E820_EXT, 0, 32 * MiB, 1 * GiB};
    node(0x22000, 0, SETUP_INDIRECT, 24);
    setup_indirect* nested = phys_ptr<setup_indirect>(0x22010);
    *nested = {SETUP_INDIRECT, 0, 32 * MiB, 2 * GiB}; // ignored: an indirect record of indirect type
    page->hdr.setup_data = 0x20000;
    scan_region_for_slots(16 * MiB, 3 * GiB, 16 * MiB, image);
    EXPECT_EQ(spans(), (std::vector<slot_span>{
                           {16 * MiB, 1 + (1 * GiB - 16 * MiB - image) / (16 * MiB)},
                           {1 * GiB + 32 * MiB, 1 + (3 * GiB + 16 * MiB - 1 * GiB - 32 * MiB - image) / (16 * MiB)}}));
}

TEST_F(slots_test, setup_data_node_inside_a_region_splits_it)
{
    node(0x30000000, 0, SETUP_RNG_SEED, 32);
    page->hdr.setup_data = 0x30000000;
    scan_region_for_slots(16 * MiB, 2 * GiB, 16 * MiB, image);
    ASSERT_EQ(placement.slot_span_count, 2);
    EXPECT_EQ(placement.spans[0].base, 16 * MiB);
    // The node takes 48 bytes with its header, but alignment moves the next slot a full 16 MiB up,
    // to 784 MiB.
    EXPECT_EQ(placement.spans[1].base, 0x30000000 + 16 * MiB);
}

TEST_F(slots_test, gb_pages_to_keep_stay_free)
{
    placement.gb_pages_to_keep = 2;
    add_region_slots({16 * MiB, 8 * GiB - 16 * MiB}, image);
    // The first whole 1 GiB pages of the region, [1 GiB, 3 GiB), are held back; the pieces before
    // and after them still give slots.
    EXPECT_EQ(spans(), (std::vector<slot_span>{{16 * MiB, 1 + (1 * GiB - 16 * MiB - image) / (16 * MiB)},
                                               {3 * GiB, 1 + (5 * GiB - image) / (16 * MiB)}}));
    EXPECT_EQ(placement.gb_pages_to_keep, 0u);
}

TEST_F(slots_test, gb_pages_are_taken_from_several_regions)
{
    placement.gb_pages_to_keep = 3;
    add_region_slots({16 * MiB, 2 * GiB + 512 * MiB}, image); // pages [1G, 2G) only
    EXPECT_EQ(placement.gb_pages_to_keep, 2u);
    add_region_slots({512 * MiB, 256 * MiB}, image); // no whole page: kept whole
    EXPECT_EQ(placement.gb_pages_to_keep, 2u);
    EXPECT_EQ(placement.slot_span_count, 3);
    EXPECT_EQ(placement.spans[2].base, 512 * MiB);
}

TEST_F(slots_test, no_span_after_the_hundredth_and_the_scan_stops)
{
    std::vector<boot_e820_entry> map;
    // All 128 table entries are used, with gaps between them so that each needs its own span.
    for (int i = 0; i < 128; ++i)
        map.push_back({uint64_t(i + 1) * 128 * MiB, 64 * MiB, E820_TYPE_RAM});
    e820(map);
    kaslr_collect_slots(16 * MiB, 32 * MiB);
    EXPECT_EQ(placement.slot_span_count, 100);
    EXPECT_EQ(placement.spans[99].base, 100 * 128 * MiB);
    // Each 64 MiB piece holds 1 + (64 - 32) / 16 = 3 slots, and 100 spans of 3 make 300.
    EXPECT_EQ(placement.slot_total, 300u);
}

TEST_F(slots_test, e820_uses_only_ram_entries)
{
    // The first entry is RAM but lies below the 16 MiB minimum, so only the one at 2 GiB can give
    // slots.
    e820({{0, 640 * 1024, E820_TYPE_RAM},
          {16 * MiB, 1 * GiB, E820_TYPE_RESERVED},
          {2 * GiB, 256 * MiB, E820_TYPE_RAM},
          {4 * GiB, 1 * GiB, E820_TYPE_ACPI}});
    kaslr_collect_slots(16 * MiB, image);
    EXPECT_EQ(spans(), (std::vector<slot_span>{{2 * GiB, 1 + (256 * MiB - image) / (16 * MiB)}}));
}

// The page holds 128 entries; a larger count is not a map one can trust.
TEST_F(slots_test, e820_count_beyond_the_page_gives_no_slots)
{
    e820({{16 * MiB, 4 * GiB, E820_TYPE_RAM}});
    // The one entry written is valid; only the count is wrong, so the result shows that the whole
    // table is refused, not cut to 128.
    page->e820_entries = 129;
    kaslr_collect_slots(16 * MiB, image);
    EXPECT_EQ(placement.slot_total, 0u);
    EXPECT_EQ(uart.transmitted,
              "\r\n\r\ne820 table claims more entries than the page holds; no KASLR slots from it\r\n\r\n");
}

TEST_F(slots_test, immovable_ranges_restrict_the_region)
{
    // The array is global and keeps these values after the test; the count is part of placement,
    // which SetUp zeroes.
    immovable_regions[0] = {0, 1 * GiB};
    immovable_regions[1] = {6 * GiB, 1 * GiB};
    placement.immovable_region_count = 2;
    e820({{16 * MiB, 4 * GiB, E820_TYPE_RAM}});
    kaslr_collect_slots(16 * MiB, image);
    // The RAM entry is cut to its overlap with the first range, [16 MiB, 1 GiB); the second range
    // starts beyond its end.
    EXPECT_EQ(spans(), (std::vector<slot_span>{{16 * MiB, 1 + (1 * GiB - 16 * MiB - image) / (16 * MiB)}}));
}

// Adds an EFI memory map, written into physical memory with a descriptor size that the test
// chooses, as firmware may use larger descriptors than the fields need.
class efi_map_test : public kaslr_test {
protected:
    static constexpr uint64_t map_phys = 0x100000;
    // Holds the test values only; its layout is not that of the map, so efi_map copies each field
    // to its own offset.
    struct desc {
        uint32_t type;
        uint64_t start;
        uint64_t pages;
        uint64_t attribute;
    };
    // The stride must be at least 40, since the attribute ends at byte 40; a smaller one would let
    // descriptors overwrite each other.
    void efi_map(const std::vector<desc>& descs, uint32_t stride, const char* sig = "EL64")
    {
        memcpy(&page->efi_info.efi_loader_signature, sig, 4);
        page->efi_info.efi_memdesc_size = stride;
        page->efi_info.efi_memmap = map_phys;
        page->efi_info.efi_memmap_size = static_cast<uint32_t>(stride * descs.size());
        // Bytes that no field covers, such as the virtual address at offset 16, stay 0xee, so a
        // read at a wrong offset or stride gives nonsense instead of a harmless zero.
        fake_phys::fill(map_phys, 0xee, stride * descs.size());
        for (size_t i = 0; i < descs.size(); ++i) {
            const uint64_t at = map_phys + stride * i;
            memcpy(phys_ptr<uint8_t>(at), &descs[i].type, 4);
            memcpy(phys_ptr<uint8_t>(at + 8), &descs[i].start, 8);
            memcpy(phys_ptr<uint8_t>(at + 24), &descs[i].pages, 8);
            memcpy(phys_ptr<uint8_t>(at + 32), &descs[i].attribute, 8);
        }
    }
};

constexpr uint64_t page_count(uint64_t bytes) { return bytes / 4096; }

TEST_F(efi_map_test, conventional_and_unaccepted_memory_give_slots_at_the_descriptor_stride)
{
    efi_map({{7, 256 * MiB, page_count(256 * MiB), 0xf},
             {2, 1 * GiB, page_count(1 * GiB), 0xf}, // loader data
             {15, 4 * GiB, page_count(128 * MiB), 0xf}},
            48);
    e820({{16 * MiB, 1 * GiB, E820_TYPE_RAM}}); // not consulted under EFI
    kaslr_collect_slots(16 * MiB, image);
    EXPECT_EQ(spans(), (std::vector<slot_span>{{256 * MiB, 1 + (256 * MiB - image) / (16 * MiB)},
                                               {4 * GiB, 1 + (128 * MiB - image) / (16 * MiB)}}));
}

TEST_F(efi_map_test, mirrored_memory_only_when_some_descriptor_is_mirrored)
{
    // Only the middle descriptor has the mirrored bit 0x10000. An ordinary one stands before it,
    // so the whole map has to be searched before the first slot is taken.
    efi_map({{7, 256 * MiB, page_count(256 * MiB), 0xf},
             {7, 1 * GiB, page_count(512 * MiB), 0xf | 0x10000},
             {7, 2 * GiB, page_count(512 * MiB), 0xf}},
            40, "EL32");
    kaslr_collect_slots(16 * MiB, image);
    EXPECT_EQ(spans(), (std::vector<slot_span>{{1 * GiB, 1 + (512 * MiB - image) / (16 * MiB)}}));
}

TEST_F(efi_map_test, map_smaller_than_one_descriptor_gives_no_slot_and_no_e820)
{
    // The signature is still present with a map size of 0, so the EFI map counts as the source and
    // the e820 entry below stays unused.
    efi_map({}, 48);
    e820({{16 * MiB, 1 * GiB, E820_TYPE_RAM}});
    kaslr_collect_slots(16 * MiB, image);
    EXPECT_EQ(placement.slot_total, 0u);
}

// A descriptor size of 0 (or one too small to hold a descriptor) is no usable map.
TEST_F(efi_map_test, descriptor_size_too_small_gives_no_slots_without_dividing)
{
    // 39 is one byte less than the 40 that the descriptor fields take up.
    for (uint32_t stride : {0u, 8u, 39u}) {
        placement = {};
        placement.mem_limit = 1ull << 46;
        // The UART collects its output over the rounds, so it is emptied before each message is
        // compared.
        uart.transmitted.clear();
        // Builds a proper map with a stride of 48 first and spoils only the size field afterwards;
        // passing a stride of 0 here would also make the map size 0.
        efi_map({{7, 256 * MiB, page_count(256 * MiB), 0}}, 48);
        page->efi_info.efi_memdesc_size = stride;
        kaslr_collect_slots(16 * MiB, image);
        EXPECT_EQ(placement.slot_total, 0u) << stride;
        EXPECT_EQ(uart.transmitted,
                  "\r\n\r\nEFI memory map has an invalid descriptor size; no KASLR slots from it\r\n\r\n");
    }
}

} // namespace
