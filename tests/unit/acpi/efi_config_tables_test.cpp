/*
 * Checks how the UEFI configuration tables are found from the boot page. The loader signature
 * selects the 64-bit or 32-bit layout, the system table gives the array and its count, and on
 * 64-bit boots a SETUP_EFI node in the setup_data chain may replace the array address. Tests first
 * obtain the address and count from boot_efi_config_table_list() and then pass both to
 * boot_efi_config_table_lookup(), which returns 0 when no GUID matches.
 */
#include "decompressor/efi_config_tables.h"
#include "tests/unit/acpi/firmware_fixture.h"

namespace {

using efi_config_test = firmware_test;

TEST_F(efi_config_test, kind_follows_the_loader_signature)
{
    EXPECT_EQ(boot_efi_kind(*page), 2);
    efi_signature("EL64");
    EXPECT_EQ(boot_efi_kind(*page), 0);
    efi_signature("EL32");
    EXPECT_EQ(boot_efi_kind(*page), 1);
    // The first three characters match EL64, so this shows that all four bytes are compared.
    efi_signature("EL6X");
    EXPECT_EQ(boot_efi_kind(*page), 2);
}

TEST_F(efi_config_test, system_table_address_joins_both_halves)
{
    page->efi_info.efi_systab = 0x89abc000;
    page->efi_info.efi_systab_hi = 0x12;
    // The high half is shifted by 32 bits: 0x12 << 32 | 0x89abc000 = 0x1289abc000.
    EXPECT_EQ(boot_efi_systab_address(*page), 0x1289abc000ull);
}

TEST_F(efi_config_test, el64_uses_the_system_tables_array_and_low_half_of_the_count)
{
    efi64(0x100000, 0x110000, {{other_guid, 0x1000}, {acpi20_guid, 0x2000}});
    uint64_t tables = 0;
    uint32_t count = 0;
    ASSERT_EQ(boot_efi_config_table_list(*page, &tables, &count), 0);
    EXPECT_EQ(tables, 0x110000u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(boot_efi_config_table_lookup(*page, tables, count, acpi20_guid.lo, acpi20_guid.hi), 0x2000u);
    EXPECT_EQ(boot_efi_config_table_lookup(*page, tables, count, acpi10_guid.lo, acpi10_guid.hi), 0u);
}

TEST_F(efi_config_test, first_setup_efi_node_overrides_the_array_but_not_the_count)
{
    efi64(0x100000, 0x110000, {{acpi20_guid, 0x2000}});
    node(0x120000, 0x121000, SETUP_PCI, 8);
    node(0x121000, 0x122000, SETUP_EFI, 96);
    // The node header takes 16 bytes and the table address sits 16 bytes into the payload, so it
    // lands at 0x121020.
    put<uint64_t>(0x121000 + 16 + 16, 0x130000);
    node(0x122000, 0, SETUP_EFI, 96);
    put<uint64_t>(0x122000 + 16 + 16, 0x140000);
    // The chain runs PCI node, first EFI node, second EFI node. The result 0x130000 shows that the
    // first is stepped over and the last is not used.
    page->hdr.setup_data = 0x120000;
    uint64_t tables = 0;
    uint32_t count = 0;
    ASSERT_EQ(boot_efi_config_table_list(*page, &tables, &count), 0);
    EXPECT_EQ(tables, 0x130000u);
    EXPECT_EQ(count, 1u);
}

TEST_F(efi_config_test, setup_efi_node_with_zero_tables_keeps_the_system_tables_array)
{
    efi64(0x100000, 0x110000, {{acpi20_guid, 0x2000}});
    node(0x121000, 0, SETUP_EFI, 96);
    page->hdr.setup_data = 0x121000;
    uint64_t tables = 0;
    uint32_t count = 0;
    ASSERT_EQ(boot_efi_config_table_list(*page, &tables, &count), 0);
    EXPECT_EQ(tables, 0x110000u);
}

TEST_F(efi_config_test, el32_reads_20_byte_entries_and_ignores_setup_efi)
{
    efi32(0x100000, 0x110000, {{other_guid, 0x1000}, {acpi10_guid, 0xfedc0000}, {acpi10_guid, 0x3000}});
    node(0x121000, 0, SETUP_EFI, 96);
    put<uint64_t>(0x121000 + 16 + 16, 0x130000);
    page->hdr.setup_data = 0x121000;
    uint64_t tables = 0;
    uint32_t count = 0;
    ASSERT_EQ(boot_efi_config_table_list(*page, &tables, &count), 0);
    EXPECT_EQ(tables, 0x110000u);
    // With 20-byte entries the three GUIDs start at 0x110000, 0x110014 and 0x110028; a 24-byte
    // step would miss the second one.
    EXPECT_EQ(count, 3u);
    // The first of two equal GUIDs wins, zero-extended from 32 bits.
    EXPECT_EQ(boot_efi_config_table_lookup(*page, tables, count, acpi10_guid.lo, acpi10_guid.hi), 0xfedc0000u);
}

TEST_F(efi_config_test, not_a_uefi_boot_or_no_system_table_finds_nothing)
{
    // The value 7 is a marker: it must still be in tables after the failing calls, which shows
    // that an error leaves that output untouched.
    uint64_t tables = 7;
    uint32_t count = 7;
    EXPECT_EQ(boot_efi_config_table_list(*page, &tables, &count), -22);
    EXPECT_EQ(boot_efi_config_table_lookup(*page, 0x110000, 1, acpi20_guid.lo, acpi20_guid.hi), 0u);
    efi_signature("EL64");
    EXPECT_EQ(boot_efi_config_table_list(*page, &tables, &count), -22);
    EXPECT_EQ(boot_efi_config_table_list(*page, nullptr, &count), -22);
    EXPECT_EQ(tables, 7u);
}

} // namespace
