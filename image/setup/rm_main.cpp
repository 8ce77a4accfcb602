// The main sequence: header copy, old command-line protocol, console, heap, CPU check, firmware
// queries, video, then the switch to protected mode.
#include "image/setup/rm_setup.h"

extern "C" {
// Collects what the steps of rm_setup_main find out; its linear address is handed to the 32-bit
// entry at the end.
boot_params rm_boot_params;
rm_port_operations rm_port_ops;
// Initialised data: the start routine clears only the zeroed area.
uint32_t rm_heap_next = RM_SEGMENT_END;
// Equal to rm_heap_next, so the heap is empty until rm_init_heap moves the end.
uint32_t rm_heap_end = RM_SEGMENT_END;
uint32_t rm_early_serial_port;
}

namespace {
constexpr uint16_t OLD_CL_MAGIC = 0xa33f;
constexpr uint16_t OLD_CL_MAGIC_OFFSET = 0x20;
constexpr uint16_t OLD_CL_OFFSET_OFFSET = 0x22;
constexpr uint16_t OLD_CL_HIGH_SEGMENT = 0x9000;
constexpr uint16_t SETUP_HEADER_OFFSET = 0x1f1;

void rm_copy_setup_header()
{
    rm_copy_from_segment(&rm_boot_params.hdr, rm_get_ds(), SETUP_HEADER_OFFSET, sizeof(setup_header));
}

void rm_old_cmdline_protocol()
{
    setup_header& hdr = rm_boot_params.hdr;
    const uint16_t seg = rm_get_ds();
    // A pointer already in the header wins over the old protocol.
    if (hdr.cmd_line_ptr || rm_far_read16(seg, OLD_CL_MAGIC_OFFSET) != OLD_CL_MAGIC)
        return;
    const uint16_t offset = rm_far_read16(seg, OLD_CL_OFFSET_OFFSET);
    // An offset inside the moved setup area belongs to this segment: segment 0x1000 and offset
    // 0x8000 give 0x18000. Otherwise the line is at 0x90000 plus the offset.
    const uint32_t line_seg = offset < hdr.setup_move_size ? seg : OLD_CL_HIGH_SEGMENT;
    hdr.cmd_line_ptr = line_seg * 16 + offset;
}

void rm_init_heap()
{
    const setup_header& hdr = rm_boot_params.hdr;
    if (!(hdr.loadflags & CAN_USE_HEAP)) {
        rm_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    // The header field is stored 0x200 below the real end. The stack reserve may lower the end
    // further.
    uint32_t end = hdr.heap_end_ptr + 0x200u;
    const uint32_t stack_limit = rm_get_esp() - RM_STACK_RESERVE;
    if (stack_limit < end)
        end = stack_limit;
    rm_heap_end = end;
}
} // namespace

// align must be a power of two. Nothing is checked against rm_heap_end here; rm_heap_free answers
// that beforehand.
void* rm_heap_alloc(uint32_t size, uint32_t n, uint32_t align)
{
    rm_heap_next = (rm_heap_next + align - 1) & ~(align - 1);
    const uint32_t p = rm_heap_next;
    rm_heap_next += size * n;
    return rm_near_pointer(p);
}

bool rm_heap_free(uint32_t bytes)
{
    // Signed, so a heap already past its end reads as negative space, not as a huge amount.
    return static_cast<int32_t>(rm_heap_end - rm_heap_next) >= static_cast<int32_t>(bytes);
}

// Port operations come first because port access goes through them, and the header copy precedes
// the command-line step that reads and changes it.
extern "C" void rm_setup_main()
{
    rm_port_ops = {rm_port_in8, rm_port_out8, rm_port_out16};
    rm_copy_setup_header();
    rm_old_cmdline_protocol();
    rm_early_serial_setup();
    if (rm_cmdline_flag_present("debug"))
        rm_puts("early console in setup code\n");
    rm_init_heap();
    if (rm_cpu_validate()) {
        rm_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        rm_halt();
    }
    rm_tell_bios_long_mode();
    // The probe also fills the e820 table, which the check prefers to the returned KiB count.
    rm_check_run_area(rm_probe_memory_map());
    rm_keyboard_setup();
    if (rm_cpu_state.level > 5)
        rm_query_ist();
    rm_video_setup();
    rm_enter_pm();
}
