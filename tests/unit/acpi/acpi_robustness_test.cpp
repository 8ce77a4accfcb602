// Firmware tables filled with random bytes, each ending right before an inaccessible page: the
// SRAT walk and the setup_data walker read nothing past what the tables declare.
#include <random>

#include "decompressor/efi_config_tables.h"
#include "decompressor/setup_data_walk.h"
#include "tests/unit/acpi/acpi_tables.h"
#include "tests/unit/acpi/firmware_fixture.h"

namespace {

using robustness_test = firmware_test;

TEST_F(robustness_test, random_srat_contents_are_read_within_the_table)
{
    // The fixed seed makes each run draw the same tables, so a failing round can be reproduced.
    std::mt19937_64 rng(7);
    constexpr uint64_t guard = 0x400000;
    acpi_fixture::rsdp(0xf0000, 0, 0x200000, 0);
    page->acpi_rsdp_addr = 0xf0000;
    set_cmdline("");
    fake_phys::protect(guard, 4096);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t length = static_cast<uint32_t>(48 + rng() % 600);
        // The table's last byte is the last readable one: length 48 puts it at 0x3fffd0, and a
        // read one byte past the declared length hits the protected page.
        const uint64_t srat = guard - length;
        acpi_fixture::root(0x200000, false, {srat});
        // A quarter of the bytes are forced to 1, the type of a memory affinity subtable, so the
        // walk meets such subtables far more often than with uniform bytes.
        for (uint32_t i = 0; i < length; ++i)
            phys_ptr<uint8_t>(srat)[i] = static_cast<uint8_t>(rng() % 4 == 0 ? 1 : rng());
        // The header goes in after the random fill because it rewrites the first 36 bytes; before
        // it, the signature and length would be lost.
        acpi_fixture::header(srat, "SRAT", length);
        const int32_t n = acpi_srat_fixed_ranges();
        ASSERT_GE(n, 0);
        ASSERT_LE(n, static_cast<int32_t>(length / 40));
    }
}

TEST_F(robustness_test, random_setup_data_chains_end)
{
    std::mt19937_64 rng(11);
    const uint64_t slots[] = {0x100000, 0x101000, 0x102000, 0x103000, 0x104000, 0x105000, 0x106000, 0x107000};
    for (int round = 0; round < 2000; ++round) {
        for (uint64_t at : slots) {
            // A fifth of the links end the chain, some point at a random 64-bit address, and the
            // others pick one of the eight slots, so loops and self-links occur.
            const uint64_t next = rng() % 5 == 0 ? 0 : (rng() % 7 == 0 ? rng() : slots[rng() % 8]);
            const uint32_t len = rng() % 6 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 64);
            node(at, next, static_cast<uint32_t>(rng() % 3 == 0 ? SETUP_INDIRECT : SETUP_EFI), len);
        }
        setup_data_walk walk;
        setup_data_view view;
        setup_data_walk_begin(walk, slots[rng() % 8], false);
        int visited = 0;
        while (setup_data_walk_next(walk, view)) {
            ASSERT_LE(view.addr + 16 + view.len, setup_data_phys_limit);
            setup_indirect_view indirect;
            (void)setup_data_indirect(view, indirect);
            // Looping chains have to end too: eight slots allow at most 26 views.
            ASSERT_LE(++visited, 3 * 8 + 2);
        }
        page->hdr.setup_data = slots[0];
        efi_signature("EL64");
        page->efi_info.efi_systab = 0x200000;
        uint64_t tables;
        uint32_t count;
        ASSERT_EQ(boot_efi_config_table_list(*page, &tables, &count), 0);
    }
}

} // namespace
