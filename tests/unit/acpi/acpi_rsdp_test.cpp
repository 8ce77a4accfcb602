/*
 * Checks the order in which acpi_locate_rsdp() looks for the RSDP: the boot page field, the EFI
 * configuration tables, then a scan of low memory. The tests start from the arena that
 * firmware_test resets, plant candidates at chosen physical addresses and compare the address
 * returned, where 0 means none was found. Where the lookup stops the machine, the call is run to
 * its halt and the text on the fake UART is compared.
 */
#include "decompressor/acpi.h"
#include "tests/unit/acpi/acpi_tables.h"
#include "tests/unit/acpi/firmware_fixture.h"

// The SEV query lives in assembly in the image; the host tests answer it themselves.
uint32_t fake_sev_cbit = 0;
extern "C" uint32_t sev_query_cbit() { return fake_sev_cbit; }

namespace {

class rsdp_test : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        // The C-bit answer is a global that outlives a test, so it is cleared here and again in
        // TearDown().
        fake_sev_cbit = 0;
    }
    void TearDown() override
    {
        fake_sev_cbit = 0;
        firmware_test::TearDown();
    }
    // The word holds a real-mode segment, so the EBDA starts at 16 times its value: 0x9fc0 gives
    // 0x9fc00.
    static void ebda_segment(uint16_t segment) { put<uint16_t>(0x40e, segment); }
};

TEST_F(rsdp_test, page_field_comes_first_without_any_other_lookup)
{
    page->acpi_rsdp_addr = 0x7fe0000;
    efi_signature("EL64"); // no system table: an EFI lookup would stop the machine
    fake_phys::protect(0xe0000, 0x20000);
    EXPECT_EQ(acpi_locate_rsdp(), 0x7fe0000u);
}

TEST_F(rsdp_test, efi_tables_prefer_acpi_20_then_acpi_10)
{
    // The ACPI 1.0 entry comes first in the array, so 0x2000 shows that the GUID decides and not
    // the position.
    efi64(0x100000, 0x110000, {{acpi10_guid, 0x1000}, {acpi20_guid, 0x2000}});
    EXPECT_EQ(acpi_locate_rsdp(), 0x2000u);
    efi64(0x100000, 0x110000, {{other_guid, 0x5000}, {acpi10_guid, 0x1000}});
    EXPECT_EQ(acpi_locate_rsdp(), 0x1000u);
}

TEST_F(rsdp_test, efi_tables_without_acpi_fall_back_to_the_bios_areas)
{
    efi64(0x100000, 0x110000, {{other_guid, 0x5000}});
    acpi_fixture::rsdp(0xf0000, 0, 0x7fe1000, 0);
    EXPECT_EQ(acpi_locate_rsdp(), 0xf0000u);
}

TEST_F(rsdp_test, efi_boot_without_system_table_stops)
{
    efi_signature("EL32");
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { (void)acpi_locate_rsdp(); }));
    EXPECT_EQ(uart.transmitted,
              "\r\n\r\nEFI support advertised, but unable to locate system table.\r\n\r\n -- System halted");
}

TEST_F(rsdp_test, efi_boot_without_table_array_stops)
{
    efi64(0x100000, 0, {});
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { (void)acpi_locate_rsdp(); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nEFI config table not found.\r\n\r\n -- System halted");
}

TEST_F(rsdp_test, sev_guest_does_not_scan_low_memory)
{
    fake_sev_cbit = 51;
    // This RSDP is valid, so a result of 0 means the area was not scanned, not that it was empty.
    acpi_fixture::rsdp(0xe0000, 0, 1, 0);
    fake_phys::protect(0, 0x1000);
    fake_phys::protect(0xe0000, 0x20000);
    EXPECT_EQ(acpi_locate_rsdp(), 0u);
}

TEST_F(rsdp_test, ebda_is_scanned_before_the_bios_area)
{
    ebda_segment(0x9fc0);
    acpi_fixture::rsdp(0x9fc00 + 0x40, 2, 0x7fe1000, 0x7fe2000);
    acpi_fixture::rsdp(0xe0000, 0, 0x7fe1000, 0);
    EXPECT_EQ(acpi_locate_rsdp(), 0x9fc40u);
}

TEST_F(rsdp_test, ebda_at_0x400_is_skipped_and_0x410_is_scanned_for_one_kib)
{
    acpi_fixture::rsdp(0x800, 0, 1, 0); // inside [0x410, 0x810)
    acpi_fixture::rsdp(0xfffe0, 0, 1, 0);
    ebda_segment(0x40);
    EXPECT_EQ(acpi_locate_rsdp(), 0xfffe0u);
    // Segment 0x41 is address 0x410, and one KiB from there ends at 0x810, so 0x800 is the last
    // 16-byte slot inside.
    ebda_segment(0x41);
    EXPECT_EQ(acpi_locate_rsdp(), 0x800u);
    memset(phys_ptr<uint8_t>(0x800), 0, 36);
    acpi_fixture::rsdp(0x810, 0, 1, 0); // just past the window
    EXPECT_EQ(acpi_locate_rsdp(), 0xfffe0u);
}

TEST_F(rsdp_test, candidates_with_bad_sums_or_off_grid_are_skipped)
{
    acpi_fixture::rsdp(0xe0000, 0, 1, 0);
    phys_ptr<uint8_t>(0xe0000)[8] ^= 1; // 20-byte sum broken
    acpi_fixture::rsdp(0xe0040, 2, 1, 2);
    // Byte 32 lies outside the first 20 bytes, so their sum still holds and only the extended sum
    // rejects this candidate.
    phys_ptr<uint8_t>(0xe0040)[32] ^= 1;  // 36-byte sum broken
    acpi_fixture::rsdp(0xe0088, 0, 1, 0); // not 16-byte aligned
    acpi_fixture::rsdp(0xe00c0, 2, 1, 2);
    EXPECT_EQ(acpi_locate_rsdp(), 0xe00c0u);
}

TEST_F(rsdp_test, revision_one_needs_only_the_20_byte_sum)
{
    acpi_fixture::rsdp(0xe1000, 1, 1, 0);
    // Bytes 20 to 35 now add up to 0x24 + 0x5a = 0x7e, so a 36-byte sum would fail.
    phys_ptr<uint8_t>(0xe1000)[32] = 0x5a;
    EXPECT_EQ(acpi_locate_rsdp(), 0xe1000u);
}

TEST_F(rsdp_test, nothing_found_is_zero) { EXPECT_EQ(acpi_locate_rsdp(), 0u); }

} // namespace
