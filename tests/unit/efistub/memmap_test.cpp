// The memory map record, page allocation below a limit, and the random slot of the kernel buffer.
#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::ARENA_BASE;
using fake_uefi::fw;
using fake_uefi::range;

constexpr uint64_t MiB = 0x100000;

class MemoryMap : public StubTest {};

TEST_F(MemoryMap, FetchLeavesRoomFor32MoreDescriptors)
{
    stub_memory_map* map = nullptr;
    ASSERT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS);
    EXPECT_EQ(map->descriptor_size, 48u);
    EXPECT_EQ(map->memory_map_size, 48u);
    EXPECT_EQ(map->buffer_size, 48u + 32 * 48);
    EXPECT_EQ(map->map_key, fw().map_key);
    EXPECT_EQ(fw().calls[1], "AllocatePool(2," + std::to_string(40 + 48 + 32 * 48) + ")");
    EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 1u);
    ASSERT_EQ(efi_bs()->FreePool(map), EFI_SUCCESS);
}

TEST_F(MemoryMap, InstalledMapIsReclaimMemoryAndATable)
{
    stub_memory_map* map = nullptr;
    ASSERT_EQ(efi_fetch_memory_map(&map, true), EFI_SUCCESS);
    EXPECT_EQ(fake_uefi::pool_count(EfiACPIReclaimMemory), 1u);
    EXPECT_EQ(fake_uefi::table(STUB_MEMMAP_TABLE_GUID), map);
}

TEST_F(MemoryMap, FailuresUndoWhatWasDone)
{
    stub_memory_map* map = nullptr;
    fw().script["GetMemoryMap"] = {EFI_SUCCESS};
    EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_LOAD_ERROR);

    SetUp();
    fw().script["GetMemoryMap"] = {fake_uefi::PASS_THROUGH, EFI_DEVICE_ERROR};
    EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_DEVICE_ERROR);
    EXPECT_EQ(fake_uefi::table(STUB_MEMMAP_TABLE_GUID), nullptr);
    EXPECT_EQ(fake_uefi::count_calls("InstallConfigurationTable"), 2u);
    EXPECT_TRUE(fw().pools.empty());

    SetUp();
    fw().script["InstallConfigurationTable"] = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw().pools.empty());
}

TEST_F(MemoryMap, DescriptorSizeBelowADescriptorIsNoMap)
{
    // The size query and the read that follows it each answer a descriptor size of their own.
    for (bool on_read : {false, true}) {
        for (uint64_t size : {0u, 8u}) {
            for (bool install : {false, true}) {
                SetUp();
                int reads = 0;
                fw().before_call = [&](const std::string& name) {
                    if (name == "GetMemoryMap" && ++reads == (on_read ? 2 : 1))
                        fw().descriptor_size = size;
                };
                stub_memory_map* map = nullptr;
                EXPECT_EQ(efi_fetch_memory_map(&map, install), EFI_LOAD_ERROR) << on_read << size << install;
                EXPECT_TRUE(fw().pools.empty());
                EXPECT_EQ(fake_uefi::table(STUB_MEMMAP_TABLE_GUID), nullptr);
            }
        }
    }
}

TEST_F(MemoryMap, PagesBelowALimitEndOnAPageBoundary)
{
    struct {
        uint64_t highest, limit_passed;
    } cases[] = {{~0ull, ~0ull}, {0xffffffff, 0xffffffff}, {0x7fffffff, 0x7fffffff}, {0x50000800, 0x4fffffff}};
    for (const auto& c : cases) {
        SetUp();
        uint64_t address = 0;
        ASSERT_EQ(efi_alloc_pages_below(4097, &address, c.highest), EFI_SUCCESS);
        char expect[64];
        std::snprintf(expect, sizeof expect, "AllocatePages(1,2,2,%#llx)",
                      static_cast<unsigned long long>(c.limit_passed));
        EXPECT_EQ(fw().calls[0], expect);
        EXPECT_LE(address + 2 * 4096 - 1, c.limit_passed);
    }
}

TEST_F(MemoryMap, ReleaseOfZeroBytesCallsNothing)
{
    efi_release_pages(0, 0x1234000);
    EXPECT_TRUE(fw().calls.empty());
    uint64_t address = 0;
    ASSERT_EQ(efi_alloc_pages_below(4097, &address, ~0ull), EFI_SUCCESS);
    efi_release_pages(4097, address);
    EXPECT_EQ(fw().calls.back().substr(0, 10), "FreePages(");
    EXPECT_TRUE(fw().pages.empty());
}

class RandomSlot : public StubTest {
protected:
    uint64_t place(uint32_t seed, EFI_STATUS expect = EFI_SUCCESS)
    {
        uint64_t address = 0;
        EXPECT_EQ(efi_alloc_at_random_slot(56 * MiB, 16 * MiB, &address, seed, EfiLoaderCode, 16 * MiB, ~0ull), expect);
        EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u) << "the map copy is freed";
        return address;
    }
};

TEST_F(RandomSlot, SeedZeroTakesTheFirstSlotInMapOrder)
{
    // Not sorted: the firmware's order decides, not the lowest address.
    fake_uefi::set_map({{EfiConventionalMemory, 0x100000000, 0x40000, 0},
                        {EfiConventionalMemory, 0, 0x9f, 0},
                        {EfiConventionalMemory, 0x1000000, 0x10000, 0}});
    EXPECT_EQ(place(0), 0x100000000u);
    EXPECT_EQ(fake_uefi::page_allocations(EfiLoaderCode), 1u);
}

TEST_F(RandomSlot, SeedArithmeticPicksAcrossDescriptors)
{
    // 3 slots in the first region, 5 in the second: seeds below 0x60000000 pick the first.
    const uint64_t first = 0x10000000, second = 0x100000000;
    auto map = std::vector<range>{{EfiConventionalMemory, first, (56 * MiB + 32 * MiB) / 4096, 0},
                                  {EfiConventionalMemory, second, (56 * MiB + 64 * MiB) / 4096, 0}};
    struct {
        uint32_t seed;
        uint64_t address;
    } cases[] = {{0x5fffffff, first + 2 * 16 * MiB},
                 {0x60000000, second},
                 {0xffffffff, second + 4 * 16 * MiB},
                 {0x20000000, first + 16 * MiB}};
    // A stride that is no multiple of 8 leaves the descriptors unaligned; they are read all the same.
    for (uint64_t stride : {48u, 44u, 40u}) {
        for (const auto& c : cases) {
            SetUp();
            fw().descriptor_size = stride;
            fake_uefi::set_map(map);
            EXPECT_EQ(place(c.seed), c.address) << std::hex << c.seed << " stride " << std::dec << stride;
        }
    }
}

TEST_F(RandomSlot, HotPluggableMemoryHasNoSlotMirroredMemoryWins)
{
    fake_uefi::set_map({{EfiConventionalMemory, 0x100000000, 0x100000, EFI_MEMORY_HOT_PLUGGABLE}});
    place(0, EFI_OUT_OF_RESOURCES);

    SetUp();
    fake_uefi::set_map({{EfiConventionalMemory, 0x100000000, 0x100000, 0},
                        {EfiConventionalMemory, 0x200000000, 56 * MiB / 4096, EFI_MEMORY_MORE_RELIABLE}});
    EXPECT_EQ(place(0xffffffff), 0x200000000u);
}

TEST_F(RandomSlot, RegionSizesAtTheEdge)
{
    // Exactly the size, aligned: one slot; a page less: none; a region ending below the size: none.
    fake_uefi::set_map({{EfiConventionalMemory, 0x2000000, 56 * MiB / 4096, 0}});
    EXPECT_EQ(place(0xffffffff), 0x2000000u);
    SetUp();
    fake_uefi::set_map(
        {{EfiConventionalMemory, 0x2000000, 56 * MiB / 4096 - 1, 0}, {EfiConventionalMemory, 0, 0x9f, 0}});
    place(0, EFI_OUT_OF_RESOURCES);
    // Below the lowest address (16 MiB) nothing counts even when it would fit.
    SetUp();
    fake_uefi::set_map({{EfiConventionalMemory, 0, 0x1000000 / 4096 + 56 * MiB / 4096 - 1, 0}});
    place(0, EFI_OUT_OF_RESOURCES);
}

TEST_F(RandomSlot, RegionAtTheTopOfTheAddressSpaceHasNoSlot)
{
    // Its start rounded up to the alignment passes the end of the address space: no aligned slot,
    // so the one region that can hold the buffer is chosen whatever the seed.
    for (uint32_t seed : {0u, 0x80000000u, 0xffffffffu}) {
        SetUp();
        fake_uefi::set_map({{EfiConventionalMemory, ~0ull - 8 * MiB + 1, 8 * MiB / 4096, 0},
                            {EfiConventionalMemory, 0x100000000, 56 * MiB / 4096, 0}});
        EXPECT_EQ(place(seed), 0x100000000u) << std::hex << seed;
    }
}

TEST_F(RandomSlot, ChosenSlotTakenIsNotRetried)
{
    fake_uefi::set_map({{EfiConventionalMemory, 0x4000000, 0x100000, 0}});
    fw().script["AllocatePages"] = {EFI_NOT_FOUND};
    place(0, EFI_NOT_FOUND);
    EXPECT_EQ(fake_uefi::count_calls("AllocatePages"), 1u);
}

} // namespace
