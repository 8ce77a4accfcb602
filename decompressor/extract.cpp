#include "decompressor/extract.h"

#include "coco/sev.h"
#include "decompressor/acpi.h"
#include "decompressor/boot_idt.h"
#include "decompressor/build_constants.h"
#include "decompressor/console.h"
#include "decompressor/fatal.h"
#include "decompressor/kaslr.h"
#include "decompressor/port_io.h"
#include "decompressor/serial_setup.h"
#include "decompressor/unpack.h"
#include "include/boot_params.h"
#include "include/phys.h"
#include "lib/boot_heap.h"

namespace {

constexpr uint64_t ALIGN_2M = 0x200000;

alignas(4096) uint8_t boot_params_scratch[4096];

void console_setup(const boot_params& page)
{
    vga_console_setup(page.screen_info);
    serial_console_setup();
}

void report_spurious_nmis()
{
    if (!spurious_nmi_count)
        return;
    console_put_string("Spurious early NMIs ignored: ");
    console_put_number(spurious_nmi_count, 10, 1);
    console_put_string("\n");
}

} // namespace

uint64_t prepare_and_unpack_kernel(boot_params* page, uint64_t output)
{
    page->hdr.loadflags &= ~KASLR_FLAG;
    active_boot_params = page;
    uint64_t virt_addr = default_load_address;

    vote_memory_encryption(*page);
    if (page->sentinel)
        boot_params_scrub(page, boot_params_scratch);
    console_setup(*page);
    page->acpi_rsdp_addr = acpi_locate_rsdp();
    boot_heap_init();

    uint64_t needed = decompressed_image_length > kernel_memory_size ? decompressed_image_length : kernel_memory_size;
    needed = (needed + ALIGN_2M - 1) & ~(ALIGN_2M - 1);
    // Checked again now that every node can be read: the entry code saw only what the loader's page
    // tables mapped. The run area holds the moved image and the fallback place, below it.
    check_run_area(*page, output, page->hdr.init_size);
    pick_kernel_location(reinterpret_cast<uintptr_t>(payload_begin), output, needed, virt_addr);
    // The decompressor runs where its heap lies.
    check_destination(output, virt_addr, needed, reinterpret_cast<uintptr_t>(boot_heap_area));

    if (unaccepted_table_locate())
        accept_pending_memory(output, needed);

    int64_t entry_offset = unpack_kernel_image(phys_ptr<uint8_t>(output), virt_addr, boot_fatal);
    // boot_fatal does not return, so a failure cannot get here; never jump to a failed unpack.
    if (entry_offset < 0)
        boot_fatal("Failed to decompress kernel");

    // Printed while the boot IDT still stands: under SEV-ES port output needs its #VC handler.
    report_spurious_nmis();
    boot_idt_teardown();
    return output + entry_offset;
}
