// The unaccepted-memory table: reuse of an earlier stage's table, refusal of tables the bitmap
// arithmetic cannot use, sizing, zeroing and installation of a new one.
#include <cstring>

#include "tests/unit/efistub2/device_test.h"

namespace {

// Feeds hand-built memory maps to efi_setup_unaccepted_table and checks the resulting table, the
// global unaccepted_table_ptr and the firmware's configuration table entry. A descriptor list is
// turned into a raw map by map(), and earlier_table plants a table as a previous boot stage would.
// An earlier table is looked at before the map: it is either taken over as it is or refused, and a
// new one is built when none exists and the map has unaccepted memory. The last two tests take the
// same route through exit_boot.
struct descriptor {
    uint32_t type;
    uint64_t start, pages;
};

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

class Unaccepted : public DeviceTest {
protected:
    // Backing store of the map that map() returns. The next call refills it, so an earlier map
    // pointer must not be used after that.
    std::vector<uint8_t> buffer;
    uint32_t count = 0;
    // Lays the descriptors out stride bytes apart, as firmware may do. The default 48 is larger
    // than the 40-byte EFI_MEMORY_DESCRIPTOR, and the 0xcc fill turns the gaps into garbage, so
    // code that steps by the structure size reads nonsense instead of zeros.
    stub_memory_map* map(const std::vector<descriptor>& ds, uint64_t stride = 48)
    {
        buffer.assign(sizeof(stub_memory_map) + ds.size() * stride, 0xcc);
        auto* m = reinterpret_cast<stub_memory_map*>(buffer.data());
        m->descriptor_size = stride;
        m->memory_map_size = ds.size() * stride;
        for (size_t i = 0; i < ds.size(); i++) {
            EFI_MEMORY_DESCRIPTOR d = {};
            d.Type = ds[i].type;
            d.PhysicalStart = ds[i].start;
            d.NumberOfPages = ds[i].pages;
            std::memcpy(m->descriptors + i * stride, &d, sizeof d);
        }
        count = static_cast<uint32_t>(ds.size());
        return m;
    }
    EFI_STATUS set_up(const std::vector<descriptor>& ds) { return efi_setup_unaccepted_table(count, map(ds)); }
};

// Having nothing to describe counts as success, not as an error: the pointer stays null and
// nothing is allocated or installed.
TEST_F(Unaccepted, NoUnacceptedMemoryNoTable)
{
    EXPECT_EQ(set_up({{EfiConventionalMemory, 0, 0x1000}, {EfiBootServicesData, 16 * MiB, 16}}), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_table_ptr, nullptr);
    EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u);
    EXPECT_EQ(fake_uefi::table(UNACCEPTED_BITMAP_TABLE_GUID), nullptr);
}

// A memory map with the table's expected base address and its bitmap size in bytes.
struct sizing_case {
    std::vector<descriptor> map;
    uint64_t base, size;
};

class UnacceptedSizing : public Unaccepted, public ::testing::WithParamInterface<sizing_case> {};

// One bitmap bit stands for a 2 MiB unit, so one byte covers 16 MiB. The bitmap runs from the
// lowest unaccepted start to the highest unaccepted end, gaps included.
TEST_P(UnacceptedSizing, CoversTheSpanInTwoMiBUnits)
{
    const sizing_case& c = GetParam();
    ASSERT_EQ(set_up(c.map), EFI_SUCCESS);
    efi_unaccepted_memory* t = unaccepted_table_ptr;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(fake_uefi::table(UNACCEPTED_BITMAP_TABLE_GUID), t);
    EXPECT_EQ(t->version, 1u);
    EXPECT_EQ(t->unit_size, 0x200000u);
    EXPECT_EQ(t->phys_base, c.base);
    EXPECT_EQ(t->size, c.size);
    // One pool block of the kind handed to the kernel, raised to whole 64-bit words, all zero.
    ASSERT_EQ(fake_uefi::pool_count(EfiACPIReclaimMemory), 1u);
    // The table's size field keeps the exact byte count while the allocation is rounded up. A size
    // of 1 gives one word and a block of 24 + 8 = 32 bytes, where 24 is the header before the
    // bitmap; 192 gives 24 words and 216 bytes.
    uint64_t words = (c.size + 7) / 8;
    EXPECT_EQ(fake_uefi::fw().pools.begin()->second.size, 24 + words * 8);
    for (uint64_t i = 0; i < words; i++)
        EXPECT_EQ(t->bitmap[i], 0u) << i;
}

// In the second row the ranges are out of order and apart: the span from 2 GiB to 5 GiB is 1536
// units, or 192 bytes, although most of the first 2 GiB of it is not listed. 16 MiB is 8 units and
// fits one byte, 18 MiB is 9 units and needs two. 1024 GiB gives 524288 units, or 65536 bytes.
INSTANTIATE_TEST_SUITE_P(
    Maps, UnacceptedSizing,
    ::testing::Values(
        sizing_case{{{EfiConventionalMemory, 0, 256}, {EfiUnacceptedMemoryType, 4 * GiB, 512}}, 4 * GiB, 1},
        sizing_case{{{EfiUnacceptedMemoryType, 0x100000000, 0x40000},
                     {EfiConventionalMemory, 0, 16},
                     {EfiUnacceptedMemoryType, 0x80000000, 1}},
                    0x80000000,
                    192},
        sizing_case{{{EfiUnacceptedMemoryType, 32 * MiB, 16 * MiB / 4096}}, 32 * MiB, 1},
        sizing_case{{{EfiUnacceptedMemoryType, 32 * MiB, 18 * MiB / 4096}}, 32 * MiB, 2},
        // Unaligned ends are widened to whole units: [33 MiB + 4 KiB, 49 MiB) spans 32..50 MiB.
        sizing_case{{{EfiUnacceptedMemoryType, 33 * MiB + 4096, (16 * MiB - 4096) / 4096}}, 32 * MiB, 2},
        sizing_case{{{EfiUnacceptedMemoryType, 0, 1024 * GiB / 4096}}, 0, 65536}));

// With a stride of 64 the unaccepted entry starts 64 bytes in. Stepping by 40 or 48 would miss it,
// and the base would not come out as 4 GiB.
TEST_F(Unaccepted, DescriptorStrideIsHonoured)
{
    ASSERT_EQ(efi_setup_unaccepted_table(
                  2, map({{EfiConventionalMemory, 0, 16}, {EfiUnacceptedMemoryType, 4 * GiB, 512}}, 64)),
              EFI_SUCCESS);
    ASSERT_NE(unaccepted_table_ptr, nullptr);
    EXPECT_EQ(unaccepted_table_ptr->phys_base, 4 * GiB);
}

// The storage is static because the fake's configuration table keeps pointing at it after the
// return. It is shared between calls, which rewrite the header fields. Its 64 bytes hold the
// 24-byte header and the 16 bitmap bytes announced in size.
efi_unaccepted_memory* earlier_table(uint32_t version, uint32_t unit, uint64_t base)
{
    static uint64_t storage[8];
    auto* t = reinterpret_cast<efi_unaccepted_memory*>(storage);
    t->version = version;
    t->unit_size = unit;
    t->phys_base = base;
    t->size = 16;
    fake_uefi::add_table(UNACCEPTED_BITMAP_TABLE_GUID, t);
    return t;
}

// The planted unit and base differ from the 0x200000 and 4 GiB that a new table for this map would
// get, so an overwrite would show.
TEST_F(Unaccepted, EarlierVersion1TableIsReusedUnchanged)
{
    efi_unaccepted_memory* t = earlier_table(1, 0x1000, 0x3000);
    EXPECT_EQ(set_up({{EfiUnacceptedMemoryType, 4 * GiB, 512}}), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_table_ptr, t);
    EXPECT_EQ(t->unit_size, 0x1000u);
    EXPECT_EQ(t->size, 16u);
    EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u);
    EXPECT_EQ(fake_uefi::count_calls("InstallConfigurationTable"), 0u);
    // Cleared so that the second call has to find the table again by itself, this time with an
    // empty map.
    unaccepted_table_ptr = nullptr;
    EXPECT_EQ(set_up({}), EFI_SUCCESS) << "also without unaccepted memory in the map";
    EXPECT_EQ(unaccepted_table_ptr, t);
}

struct refused_case {
    uint32_t version, unit;
    uint64_t base;
};

class UnacceptedRefused : public Unaccepted, public ::testing::WithParamInterface<refused_case> {};

TEST_P(UnacceptedRefused, UnusableEarlierTable)
{
    earlier_table(GetParam().version, GetParam().unit, GetParam().base);
    // The map does contain unaccepted memory, so quietly building a replacement would show up as
    // an allocation. Refusal has to end the setup instead.
    EXPECT_EQ(set_up({{EfiUnacceptedMemoryType, 4 * GiB, 512}}), EFI_UNSUPPORTED);
    EXPECT_EQ(console(), "EFI stub: ERROR: Unknown version of unaccepted memory table\n");
    EXPECT_EQ(unaccepted_table_ptr, nullptr) << "nothing may use the refused table";
    EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u);
}

// Versions other than 1 are refused, then unit sizes that are zero, not a power of two (0x300000)
// or below a 4 KiB page (0x800). The last two rows have a usable unit but a base that is not a
// multiple of it: 1 MiB for a 2 MiB unit, 1 GiB for a 2 GiB unit.
INSTANTIATE_TEST_SUITE_P(Tables, UnacceptedRefused,
                         ::testing::Values(refused_case{2, 0x200000, 0}, refused_case{0, 0x200000, 0},
                                           refused_case{1, 0, 0}, refused_case{1, 0x300000, 0},
                                           refused_case{1, 0x800, 0}, refused_case{1, 0x200000, 0x100000},
                                           refused_case{1, 0x80000000, 0x40000000}));

TEST_F(Unaccepted, AllocationFailure)
{
    fake_uefi::fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(set_up({{EfiUnacceptedMemoryType, 4 * GiB, 512}}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\n");
    EXPECT_EQ(unaccepted_table_ptr, nullptr);
}

// Here the block already exists when the failure comes, so it must be given back and the global
// must stay null.
TEST_F(Unaccepted, InstallationFailureFreesTheTable)
{
    fake_uefi::fw().script["InstallConfigurationTable"] = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(set_up({{EfiUnacceptedMemoryType, 4 * GiB, 512}}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to install unaccepted memory config table!\n");
    EXPECT_EQ(fake_uefi::pool_count(EfiACPIReclaimMemory), 0u);
    EXPECT_EQ(unaccepted_table_ptr, nullptr) << "no pointer to the freed table";
}

TEST_F(Unaccepted, ExitBootSetsUpTheTableAndReportsTheRanges)
{
    fake_uefi::add_range({EfiUnacceptedMemoryType, 0x100000000, 0x40000, 0});
    boot_params params = {};
    stub_exit_context context = {&params, &params.efi_info};
    // Starts as an error so that a run which never assigns it cannot pass for success.
    EFI_STATUS status = EFI_ABORTED;
    ASSERT_EQ(fake_uefi::run([&] { status = exit_boot(nullptr, &context); }), fake_uefi::outcome::returned);
    ASSERT_EQ(status, EFI_SUCCESS);
    ASSERT_NE(unaccepted_table_ptr, nullptr);
    EXPECT_EQ(fake_uefi::table(UNACCEPTED_BITMAP_TABLE_GUID), unaccepted_table_ptr);
    EXPECT_EQ(unaccepted_table_ptr->phys_base, 0x100000000u);
    // 0x40000 pages are 1 GiB, which is 512 units and so 64 bytes. The range recorded below has an
    // exclusive end, 4 GiB + 1 GiB = 0x140000000.
    EXPECT_EQ(unaccepted_table_ptr->size, 64u);
    EXPECT_EQ(stub_doubles::doubles().unaccepted,
              (std::vector<std::pair<uint64_t, uint64_t>>{{0x100000000, 0x140000000}}));
}

// The refusal must surface while boot services are still running, so exit_boot returns the error
// without having left them.
TEST_F(Unaccepted, ExitBootFailsOnARefusedTable)
{
    earlier_table(2, 0x200000, 0);
    boot_params params = {};
    stub_exit_context context = {&params, &params.efi_info};
    EFI_STATUS status = EFI_ABORTED;
    ASSERT_EQ(fake_uefi::run([&] { status = exit_boot(nullptr, &context); }), fake_uefi::outcome::returned);
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_FALSE(fake_uefi::fw().exited_boot_services);
    EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u) << "the map copy is freed";
}

} // namespace
