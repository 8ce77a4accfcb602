#include "decompressor/entry_checks.h"

#include "coco/sev.h"
#include "decompressor/console.h"
#include "decompressor/extract.h"
#include "decompressor/ident_map.h"
#include "decompressor/paging_levels.h"
#include "decompressor/serial_setup.h"
#include "include/boot_params.h"
#include "include/cpu.h"
#include "include/phys.h"
#include "lib/string.h"

namespace {

constexpr uint64_t TABLE_BYTES = 0x1000;
constexpr uint64_t ENTRY_TABLE_FLAGS = 0x007;      // present, writable, user
constexpr uint64_t ENTRY_LARGE_PAGE_FLAGS = 0x183; // present, writable, 2 MiB, global
constexpr uint64_t LARGE_PAGE = 0x200000;
constexpr unsigned DIRECTORY_ENTRIES = 4 * 512;

uint64_t current_top_table() { return read_cr3() & phys_addr_mask & ~enc_bit_mask & ~(TABLE_BYTES - 1); }

// The console globals lie in the loaded image's zero-initialised data, which nothing has cleared:
// only the serial port the command line names is used, the screen stays off.
[[noreturn]] void stop_before_move(const run_area_conflict& conflict, uint64_t output, uint64_t size)
{
    early_serial_port = 0;
    vga_cols = vga_lines = 0;
    serial_console_setup();
    run_area_stop(conflict, output, size);
}

} // namespace

void entry_page_tables_write(uint64_t base, uint32_t enc_high)
{
    const uint64_t high = uint64_t(enc_high) << 32;
    memset(phys_to_virt(base), 0, ENTRY_PAGE_TABLES_BYTES);
    uint64_t* tables = phys_ptr<uint64_t>(base);
    tables[0] = (base + TABLE_BYTES) | ENTRY_TABLE_FLAGS | high;
    for (unsigned i = 0; i < 4; ++i)
        tables[512 + i] = (base + (2 + i) * TABLE_BYTES) | ENTRY_TABLE_FLAGS | high;
    for (unsigned j = 0; j < DIRECTORY_ENTRIES; ++j)
        tables[1024 + j] = uint64_t(j) * LARGE_PAGE | ENTRY_LARGE_PAGE_FLAGS | high;
}

void entry_check_before_move(boot_params* page, uint64_t output, uint64_t loaded_pool, uint64_t target_pool)
{
    active_boot_params = page;
    boot_params_scrub_before_move(page);
    const uint64_t size = page->hdr.init_size;
    const run_area_conflict conflict =
        run_area_first_conflict(*page, output, size, setup_data_reach::mapped_now, false);
    if (conflict.fault != run_area_fault::none)
        stop_before_move(conflict, output, size);
    if (current_top_table() != loaded_pool)
        return;
    // The first tables lie in the loaded image, which the move may overwrite: the moved image's
    // pool lies above everything the move writes.
    entry_page_tables_write(target_pool, uint32_t(phys_ptr<uint64_t>(loaded_pool)[0] >> 32));
    write_cr3(target_pool);
}
