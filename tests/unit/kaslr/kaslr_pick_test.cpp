/*
 * Runs pick_kernel_location() on a machine with known RAM and checks the two addresses it chooses,
 * physical and virtual. pick() clears placement, passes in the default addresses and returns what
 * came back, so a test can call it repeatedly with new RDRAND scripts. The tests then examine the
 * result, the avoid list, limit and slot count left in placement, and the serial output, which
 * must name the reason when physical placement is given up.
 */
#include <set>

#include "decompressor/paging_levels.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

// Not a multiple of the 16 MiB step: below 1 GiB the image could start at 968 MiB at the latest,
// which makes 960 MiB the last aligned start.
constexpr uint64_t image = 56 * MiB;
constexpr uint64_t load = 16 * MiB;
constexpr uint64_t input = 48 * MiB; // payload inside the running image, which ends at load + init_size

class pick_test : public kaslr_test {
protected:
    void SetUp() override
    {
        kaslr_test::SetUp();
        // The base fixture does not reset this global, so a value set by another test would carry
        // over.
        five_level_paging_active = 0;
        page->hdr.init_size = 64 * MiB;
        page->hdr.loadflags = LOADED_HIGH;
        // The second entry ends exactly at 4 GiB, the upper bound the placement test checks.
        e820({{0, 0x9fc00, E820_TYPE_RAM}, {1 * MiB, 4 * GiB - 1 * MiB, E820_TYPE_RAM}});
    }
    struct result {
        uint64_t output;
        uint64_t virt;
    };
    result pick()
    {
        // Also wipes the limit set by the fixture; pick_kernel_location() has to set its own.
        placement = {};
        uint64_t output = load;
        uint64_t virt = 0x1000000;
        pick_kernel_location(input, output, image, virt);
        return {output, virt};
    }
};

const char* const no_region = "\r\n\r\nPhysical KASLR disabled: no suitable memory region!\r\n\r\n";

TEST_F(pick_test, nokaslr_changes_nothing)
{
    set_cmdline("root=/dev/sda nokaslr mem=64M");
    uint64_t output = load;
    // Not a multiple of 16 MiB, so it cannot be mistaken for a chosen address.
    uint64_t virt = 0x1234;
    pick_kernel_location(input, output, image, virt);
    EXPECT_EQ(output, load);
    EXPECT_EQ(virt, 0x1234u);
    EXPECT_EQ(page->hdr.loadflags, LOADED_HIGH);
    EXPECT_EQ(uart.transmitted, "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n");
}

TEST_F(pick_test, placement_is_random_aligned_inside_ram_and_clear_of_what_the_boot_needs)
{
    set_cmdline("console=ttyS0 root=/dev/vda");
    page->hdr.ramdisk_image = 0x70000000;
    page->hdr.ramdisk_size = 0x8000000;
    // The node lies at 80 MiB, just where the running image ends, so the slot starting there must
    // be refused as well.
    node(0x5000000, 0, SETUP_RNG_SEED, 32);
    page->hdr.setup_data = 0x5000000;
    std::set<uint64_t> outputs, virts;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        // Two values, so that the physical and the virtual draw both change with the seed.
        fake_cpu::cpu().rdrand_script = {seed * 0x9e3779b97f4a7c15ull, seed * 0xc2b2ae3d27d4eb4full};
        const result r = pick();
        EXPECT_EQ(r.output % (16 * MiB), 0u);
        EXPECT_GE(r.output, 16 * MiB);
        EXPECT_LE(r.output + image, 4 * GiB);
        // Two ranges overlap when each starts before the other ends. The old address fails this:
        // 16 + 56 = 72 MiB, beyond the payload's start at 48 MiB.
        EXPECT_FALSE(r.output < load + 64 * MiB && r.output + image > input) << "overlaps the running image";
        EXPECT_FALSE(r.output < 0x78000000 && r.output + image > 0x70000000) << "overlaps the initrd";
        EXPECT_FALSE(r.output <= 0x5000000 && r.output + image > 0x5000000) << "overlaps a setup_data node";
        EXPECT_EQ(r.virt % (16 * MiB), 0u);
        EXPECT_GE(r.virt, 16 * MiB);
        EXPECT_LE(r.virt + image, 1 * GiB);
        outputs.insert(r.output);
        virts.insert(r.virt);
    }
    // Different seeds may land on the same slot, so 16 rounds need to give only 8 distinct
    // addresses.
    EXPECT_GE(outputs.size(), 8u);
    EXPECT_GE(virts.size(), 8u);
    EXPECT_TRUE(page->hdr.loadflags & KASLR_FLAG);
    EXPECT_EQ(uart.transmitted, "");
}

TEST_F(pick_test, avoid_list_holds_image_initrd_command_line_and_page)
{
    set_cmdline("quiet");
    page->hdr.ramdisk_image = 0x70000000;
    // Supplies bits 32 and up of the initrd address: 1 << 32 plus 0x70000000 gives 0x170000000.
    page->ext_ramdisk_image = 1;
    page->hdr.ramdisk_size = 0x1000;
    page->ext_ramdisk_size = 0;
    (void)pick();
    EXPECT_EQ(placement.avoid[0].start, input);
    EXPECT_EQ(placement.avoid[0].size, load + 64 * MiB - input);
    EXPECT_EQ(placement.avoid[1].start, 0x170000000u);
    EXPECT_EQ(placement.avoid[1].size, 0x1000u);
    EXPECT_EQ(placement.avoid[2].start, cmdline_phys);
    // Five characters and the terminator.
    EXPECT_EQ(placement.avoid[2].size, 6u);
    EXPECT_EQ(placement.avoid[3].start, page_phys);
    EXPECT_EQ(placement.avoid[3].size, 4096u);
}

TEST_F(pick_test, without_command_line_the_placement_goes_on)
{
    page->hdr.cmd_line_ptr = 0;
    const result r = pick();
    EXPECT_EQ(placement.avoid[2].start, 0u);
    EXPECT_EQ(placement.avoid[2].size, 0u);
    // Holds for any draw, because an image at the old address would overlap the running one.
    EXPECT_NE(r.output, load);
    EXPECT_TRUE(page->hdr.loadflags & KASLR_FLAG);
}

TEST_F(pick_test, mem_limit_bounds_the_kernel_end)
{
    set_cmdline("mem=1G");
    for (uint64_t seed = 0; seed < 64; ++seed) {
        fake_cpu::cpu().rdrand_script = {seed * 0x9e3779b97f4a7c15ull};
        const result r = pick();
        EXPECT_LE(r.output + image, 1 * GiB);
    }
    // RAM from 16 MiB to 1 GiB, less the running image [48 MiB, 80 MiB): slots from 80 MiB on.
    EXPECT_EQ(placement.slot_total, 1 + (1 * GiB - 80 * MiB - image) / (16 * MiB));
}

TEST_F(pick_test, too_small_a_limit_keeps_the_address_and_still_randomises_virtually)
{
    // The lowest slot would end at 16 + 56 = 72 MiB, above this limit.
    set_cmdline("mem=64M");
    const result r = pick();
    EXPECT_EQ(r.output, load);
    EXPECT_GE(r.virt, 16 * MiB);
    EXPECT_EQ(uart.transmitted, no_region);
}

TEST_F(pick_test, memmap_overflow_disables_physical_randomisation)
{
    // The fifth region does not fit the avoid list, so a chosen slot might fall into it; physical
    // placement is given up instead.
    set_cmdline("memmap=1M$1G,2M$2G,3M$3G,4M$4G,5M$5G");
    const result r = pick();
    EXPECT_EQ(r.output, load);
    EXPECT_EQ(uart.transmitted, no_region);
}

TEST_F(pick_test, no_slot_keeps_the_address)
{
    // Leaves only 639 KiB of RAM, far less than the image needs.
    e820({{0, 0x9fc00, E820_TYPE_RAM}});
    const result r = pick();
    EXPECT_EQ(r.output, load);
    EXPECT_GE(r.virt, 16 * MiB);
    EXPECT_EQ(uart.transmitted, no_region);
}

TEST_F(pick_test, virtual_offsets_cover_every_step_below_1_gib)
{
    std::set<uint64_t> virts;
    // 2000 draws over 60 steps average about 33 a step, enough to expect each one to turn up.
    for (uint64_t seed = 0; seed < 2000; ++seed) {
        fake_cpu::cpu().rdrand_script = {seed, seed * 0x9e3779b97f4a7c15ull};
        virts.insert(pick().virt);
    }
    // n = ((0x3f000000 - 56 MiB) >> 24) + 1 = 60 steps: 16 MiB ... 960 MiB.
    EXPECT_EQ(virts.size(), 60u);
    EXPECT_EQ(*virts.begin(), 16 * MiB);
    EXPECT_EQ(*virts.rbegin(), 960 * MiB);
}

TEST_F(pick_test, five_level_paging_raises_the_limit)
{
    five_level_paging_active = 1;
    (void)pick();
    EXPECT_EQ(placement.mem_limit, 1ull << 52);
    // Going back within the same test shows that each call sets the limit afresh.
    five_level_paging_active = 0;
    (void)pick();
    EXPECT_EQ(placement.mem_limit, 1ull << 46);
}

} // namespace
