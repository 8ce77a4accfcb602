// The place the 32-bit entry works in, [output, output + init_size): it moves the image to the top
// of it and writes its stack, heap and page tables there before any check of its own can run, and
// only this program still has a console. So the place is checked here, before the switch: nothing
// the loader handed over may lie in it, and it must be RAM.
#include "image/setup/rm_setup.h"

namespace {
constexpr uint32_t MIN_OUTPUT = 0x1000000;
// What segment:offset reaches while A20 is still off.
constexpr uint32_t REAL_MODE_LIMIT = 0x100000;
// As many nodes as the image's own walker follows; a longer chain below 1 MiB is a loop.
constexpr int MAX_NODES = 4096;

// The place must end below 4 GiB (the 32-bit entry works in 32-bit arithmetic; a place that does
// not is refused first), so the checks work in 32 bits: what starts at or above 4 GiB cannot meet
// it, and a size that does not fit in 32 bits reaches past it.
uint32_t rm_run_start, rm_run_end;

uint32_t rm_clip(uint64_t v) { return v >> 32 ? ~0u : static_cast<uint32_t>(v); }
uint32_t rm_add_clipped(uint32_t a, uint32_t b) { return a + b < a ? ~0u : a + b; }

// Written so that no end is computed: a range may reach past 4 GiB.
void rm_keep_out(const char* what, uint32_t start, uint32_t size)
{
    if (!size || start >= rm_run_end || (start < rm_run_start && rm_run_start - start >= size))
        return;
    rm_printf("\n\nThe %s at 0x%x-0x%x lies where the kernel must be unpacked (0x%x-0x%x)\n\n", what, start,
              rm_add_clipped(start, size), rm_run_start, rm_run_end);
    rm_halted();
}

// A node's header and the indirect record that may follow it.
struct [[gnu::packed]] rm_setup_node {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    setup_indirect indirect;
};

// Nodes are read where segment:offset reaches them; of a node beyond, only its header is known.
void rm_keep_setup_data_out(uint64_t head)
{
    uint32_t node = rm_clip(head);
    for (int n = 0; node && n < MAX_NODES; n++) {
        if (node > REAL_MODE_LIMIT - sizeof(rm_setup_node)) {
            rm_keep_out("setup_data node", node, sizeof(setup_data));
            return;
        }
        rm_setup_node d;
        rm_copy_from_segment(&d, static_cast<uint16_t>(node >> 4), static_cast<uint16_t>(node & 0xf), sizeof(d));
        rm_keep_out("setup_data node", node, rm_add_clipped(d.len, sizeof(setup_data)));
        if (d.type == SETUP_INDIRECT && d.len >= sizeof(setup_indirect) && d.indirect.type != SETUP_INDIRECT)
            rm_keep_out("setup_data block", rm_clip(d.indirect.addr), rm_clip(d.indirect.len));
        node = rm_clip(d.next);
    }
}

// The end of the RAM that runs without a gap from the place's start, through adjacent or
// overlapping e820 RAM entries (the start itself when none holds it).
uint32_t rm_e820_ram_end()
{
    uint32_t reached = rm_run_start;
    for (bool grew = true; grew && reached < rm_run_end;) {
        grew = false;
        for (int i = 0; i < rm_boot_params.e820_entries; i++) {
            const boot_e820_entry& e = rm_boot_params.e820_table[i];
            const uint32_t addr = rm_clip(e.addr), end = rm_add_clipped(addr, rm_clip(e.size));
            if (e.type == E820_TYPE_RAM && addr <= reached && reached < end) {
                reached = end;
                grew = true;
            }
        }
    }
    return reached;
}
} // namespace

void rm_check_run_area(uint32_t above16_k)
{
    const setup_header& hdr = rm_boot_params.hdr;
    if (!hdr.init_size)
        return;
    // As the 32-bit entry computes it, in 32-bit arithmetic.
    uint32_t output = (hdr.code32_start + hdr.kernel_alignment - 1) & ~(hdr.kernel_alignment - 1);
    if (output < MIN_OUTPUT)
        output = MIN_OUTPUT;
    rm_run_start = output;
    rm_run_end = rm_add_clipped(output, hdr.init_size);

    // The e820 map when the BIOS gave one; else what E801h or 88h told of the memory from 16 MiB on.
    uint32_t ram_end = ~0u;
    if (rm_boot_params.e820_entries)
        ram_end = rm_e820_ram_end();
    else if (above16_k < (0u - MIN_OUTPUT) >> 10)
        ram_end = MIN_OUTPUT + above16_k * 1024;
    if (rm_run_end != ~0u) {
        rm_keep_out("initrd", hdr.ramdisk_image, hdr.ramdisk_size);
        // What lies in this program's reach (its own page, a line below 1 MiB) is far below the
        // place; a line beyond it is taken as long as the loader may make it (no line: [0, 2 KiB)).
        rm_keep_out("command line", hdr.cmd_line_ptr, rm_add_clipped(hdr.cmdline_size, 1));
        rm_keep_setup_data_out(hdr.setup_data);
        if (ram_end >= rm_run_end)
            return;
    }
    rm_printf("\n\nNot enough memory: 0x%x bytes needed at 0x%x, RAM ends at 0x%x\n\n", hdr.init_size, output, ram_end);
    rm_halted();
}
