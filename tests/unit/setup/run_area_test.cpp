// The place the 32-bit entry works in, [output, output + init_size), against what the loader put in
// memory and against the e820 RAM: each kind of range below, inside and above the place.
#include <functional>

#include "tests/unit/setup/setup_fixture.h"

namespace {
// With the 16 MiB alignment set in SetUp, this size puts the place at 0x1000000-0x1847000, the
// range quoted in most of the messages below.
constexpr uint32_t INIT_SIZE = 0x847000;
constexpr uint32_t NODE_AT = 0x30000; // a setup_data node this program can read

// The first three fields are the 16-byte setup_data header, and len counts only the bytes after
// it. A node at address a therefore ends at a + 16 + len.
struct node_bytes {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    setup_indirect indirect;
};

// Always writes the whole structure, whatever len says, so len is only a claim and a node can
// pretend to hold megabytes. Nodes in one chain must be far enough apart not to overwrite each
// other. A len of ~0u puts the end at 0x10003000f, beyond 32 bits, and the expected message shows
// it as 0xffffffff.
void put_node(uint32_t at, uint64_t next, uint32_t type, uint32_t len, setup_indirect indirect = {})
{
    const node_bytes n = {next, type, len, indirect};
    fake_bios::poke(at, &n, sizeof(n));
}

// Puts a single indirect node at NODE_AT; the caller must still point hdr.setup_data there. The
// record is 24 bytes (two 32-bit and two 64-bit fields), so the default node_len just covers it.
void indirect_block(uint64_t addr, uint64_t len, uint32_t inner = SETUP_PCI, uint32_t node_len = 24)
{
    put_node(NODE_AT, 0, SETUP_INDIRECT, node_len, {inner, 0, len, addr});
}

// Replaces the map by restarting the count. Older entries past the new count stay in the table but
// are no longer part of the map.
void ram(boot_params& p, std::initializer_list<boot_e820_entry> entries)
{
    p.e820_entries = 0;
    for (const auto& e : entries)
        p.e820_table[p.e820_entries++] = e;
}

// A row changes only what it needs on top of the state from SetUp, which passes the check by
// itself. A row that expects a stop therefore stops because of its own change.
struct area_row {
    const char* name;
    std::function<void(setup_header&, boot_params&)> place;
    // The stop's message without its frame, or null when the program goes on.
    const char* message;
};

class SetupRunArea : public SetupTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the settings below are made on the state it prepares.
        SetupTest::SetUp();
        pc().ds = 0x9000;
        setup_header& hdr = rm_boot_params.hdr;
        hdr.code32_start = 0x100000;
        hdr.kernel_alignment = 0x1000000;
        hdr.init_size = INIT_SIZE;
        // A line that cannot be read counts as this size plus a terminator, 0x800 bytes. One at
        // 0xfff800 thus ends exactly at 0x1000000 and passes, while one at 0xfff801 reaches a byte
        // into the place.
        hdr.cmdline_size = 0x7ff;
        hdr.cmd_line_ptr = 0x20000;
        fake_bios::poke_string(0x20000, "quiet");
        // -m 128M under SeaBIOS
        ram(rm_boot_params, {{0, 0x9fc00, E820_TYPE_RAM},
                             {0x100000, 0x7ee0000, E820_TYPE_RAM},
                             {0x7fe0000, 0x20000, E820_TYPE_RESERVED}});
    }
};

// clang-format off
const area_row rows[] = {
    // The initrd: QEMU puts it at the top of RAM, so its size picks where it starts.
    {"initrd below", [](setup_header& h, boot_params&) { h.ramdisk_image = 0xf00000; h.ramdisk_size = 0x100000; }, nullptr},
    {"initrd over the start", [](setup_header& h, boot_params&) { h.ramdisk_image = 0xff0000; h.ramdisk_size = 0x10001; },
     "The initrd at 0xff0000-0x1000001 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"initrd from 0x1800000 to the top of RAM", [](setup_header& h, boot_params&) { h.ramdisk_image = 0x1800000; h.ramdisk_size = 0x67e0000; },
     "The initrd at 0x1800000-0x7fe0000 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"initrd from 0x17f0000 to the top of RAM", [](setup_header& h, boot_params&) { h.ramdisk_image = 0x17f0000; h.ramdisk_size = 0x67f0000; },
     "The initrd at 0x17f0000-0x7fe0000 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"initrd in the last page", [](setup_header& h, boot_params&) { h.ramdisk_image = 0x1846000; h.ramdisk_size = 0x679a000; },
     "The initrd at 0x1846000-0x7fe0000 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"initrd above", [](setup_header& h, boot_params&) { h.ramdisk_image = 0x1847000; h.ramdisk_size = 0x6799000; }, nullptr},
    {"initrd around the place", [](setup_header& h, boot_params&) { h.ramdisk_image = 0x800000; h.ramdisk_size = 0x7000000; },
     "The initrd at 0x800000-0x7800000 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"no initrd", [](setup_header& h, boot_params&) { h.ramdisk_image = 0x1200000; h.ramdisk_size = 0; }, nullptr},
    // A command line out of this program's reach counts with the length a loader may give it.
    {"line ends at the start", [](setup_header& h, boot_params&) { h.cmd_line_ptr = 0xfff800; }, nullptr},
    {"line one byte over the start", [](setup_header& h, boot_params&) { h.cmd_line_ptr = 0xfff801; },
     "The command line at 0xfff801-0x1000001 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"line inside", [](setup_header& h, boot_params&) { h.cmd_line_ptr = 0x1400000; },
     "The command line at 0x1400000-0x1400800 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"line above", [](setup_header& h, boot_params&) { h.cmd_line_ptr = 0x1847000; }, nullptr},
    {"no line", [](setup_header& h, boot_params&) { h.cmd_line_ptr = 0; }, nullptr},
    // setup_data nodes: header and data.
    {"node below", [](setup_header& h, boot_params&) { h.setup_data = NODE_AT; put_node(NODE_AT, 0, SETUP_RNG_SEED, 32); }, nullptr},
    {"node whose data ends at the start", [](setup_header& h, boot_params&) {
         // 0x30000 + 16 + len comes to exactly 0x1000000. Ends are exclusive, so ranges that
         // merely touch do not collide.
         h.setup_data = NODE_AT; put_node(NODE_AT, 0, SETUP_DTB, 0x1000000 - NODE_AT - 16); }, nullptr},
    {"node whose data reaches in", [](setup_header& h, boot_params&) {
         // One byte more than the row before, which moves the end to 0x1000001.
         h.setup_data = NODE_AT; put_node(NODE_AT, 0, SETUP_DTB, 0x1000000 - NODE_AT - 15); },
     "The setup_data node at 0x30000-0x1000001 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"node of 4 GiB", [](setup_header& h, boot_params&) { h.setup_data = NODE_AT; put_node(NODE_AT, 0, SETUP_DTB, ~0u); },
     "The setup_data node at 0x30000-0xffffffff lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"second node reaches in", [](setup_header& h, boot_params&) {
         // The first node is harmless, so the collision is found only by following its next
         // pointer. The second ends at 0x40000 + 16 + 0x1000000 = 0x1040010.
         h.setup_data = NODE_AT; put_node(NODE_AT, 0x40000, SETUP_RNG_SEED, 32); put_node(0x40000, 0, SETUP_DTB, 0x1000000); },
     "The setup_data node at 0x40000-0x1040010 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"node beyond reach, inside", [](setup_header& h, boot_params&) { h.setup_data = NODE_AT; put_node(NODE_AT, 0x1400000, SETUP_RNG_SEED, 32); },
     "The setup_data node at 0x1400000-0x1400010 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"node beyond reach, above", [](setup_header& h, boot_params&) { h.setup_data = 0x2000000; }, nullptr},
    {"node beyond reach, header over the start", [](setup_header& h, boot_params&) { h.setup_data = 0xfffff8; },
     "The setup_data node at 0xfffff8-0x1000008 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"node above 4 GiB", [](setup_header& h, boot_params&) { h.setup_data = 0x10001400000ull; }, nullptr},
    {"node that loops", [](setup_header& h, boot_params&) { h.setup_data = NODE_AT; put_node(NODE_AT, NODE_AT, SETUP_RNG_SEED, 32); }, nullptr},
    // The block an indirect node points to.
    {"block below", [](setup_header& h, boot_params&) { h.setup_data = NODE_AT; indirect_block(0x200000, 0x100000); }, nullptr},
    {"block inside", [](setup_header& h, boot_params&) { h.setup_data = NODE_AT; indirect_block(0x1400000, 0x1000); },
     "The setup_data block at 0x1400000-0x1401000 lies where the kernel must be unpacked (0x1000000-0x1847000)"},
    {"block above", [](setup_header& h, boot_params&) { h.setup_data = NODE_AT; indirect_block(0x1847000, 0x1000); }, nullptr},
    {"block above 4 GiB", [](setup_header& h, boot_params&) { h.setup_data = NODE_AT; indirect_block(0x101400000ull, 0x1000); }, nullptr},
    {"block pointing at a block", [](setup_header& h, boot_params&) {
         // The address lies inside the place, yet the check goes on: an indirect record whose
         // inner type is again indirect is not followed.
         h.setup_data = NODE_AT; indirect_block(0x1400000, 0x1000, SETUP_INDIRECT); }, nullptr},
    {"indirect node too short for its record", [](setup_header& h, boot_params&) {
         // With 23 bytes the record is one byte short, so its address is not used although it
         // points into the place.
         h.setup_data = NODE_AT; indirect_block(0x1400000, 0x1000, SETUP_PCI, 23); }, nullptr},
    // Where the place is: the load address rounded up to the alignment, at least 16 MiB.
    {"loaded at 32 MiB", [](setup_header& h, boot_params&) {
         // This initrd would collide with the default place, but the place now starts at
         // 0x2000000, exactly where the initrd ends.
         h.code32_start = 0x2000000; h.ramdisk_image = 0x1000000; h.ramdisk_size = 0x1000000; }, nullptr},
    {"loaded at 32 MiB, initrd there", [](setup_header& h, boot_params&) {
         // The place has moved up with the load address, and the initrd begins below its new end
         // of 0x2847000.
         h.code32_start = 0x2000000; h.ramdisk_image = 0x2800000; h.ramdisk_size = 0x1000000; },
     "The initrd at 0x2800000-0x3800000 lies where the kernel must be unpacked (0x2000000-0x2847000)"},
    {"2 MiB alignment", [](setup_header& h, boot_params&) {
         // 0x1100000 is not a multiple of 2 MiB and is rounded up to 0x1200000. The initrd ends
         // one byte beyond that start.
         h.kernel_alignment = 0x200000; h.code32_start = 0x1100000; h.ramdisk_image = 0x1000000; h.ramdisk_size = 0x200001; },
     "The initrd at 0x1000000-0x1200001 lies where the kernel must be unpacked (0x1200000-0x1a47000)"},
    // RAM: the whole place, through adjacent or overlapping entries in any order.
    {"ram in two entries", [](setup_header&, boot_params& p) {
         // The upper entry is listed first and the lower one ends at 0x1400000, where the upper
         // begins. A single pass in table order would not join them.
         ram(p, {{0x1400000, 0x6be0000, E820_TYPE_RAM}, {0x100000, 0x1300000, E820_TYPE_RAM}}); }, nullptr},
    {"ram with a gap", [](setup_header&, boot_params& p) {
         // The address reported is the first one in the place not covered by RAM, not the top of
         // memory, which is 0x7fe0000 here.
         ram(p, {{0x100000, 0x1300000, E820_TYPE_RAM}, {0x1500000, 0x6ae0000, E820_TYPE_RAM}}); },
     "Not enough memory: 0x847000 bytes needed at 0x1000000, RAM ends at 0x1400000"},
    {"reserved in the place", [](setup_header&, boot_params& p) {
         // A reserved entry filling the gap changes nothing: only RAM entries cover the place.
         ram(p, {{0x100000, 0x1300000, E820_TYPE_RAM}, {0x1400000, 0x100000, E820_TYPE_RESERVED},
                 {0x1500000, 0x6ae0000, E820_TYPE_RAM}}); },
     "Not enough memory: 0x847000 bytes needed at 0x1000000, RAM ends at 0x1400000"},
    {"ram ends in the place", [](setup_header&, boot_params& p) { ram(p, {{0x100000, 0x16e0000, E820_TYPE_RAM}}); },
     "Not enough memory: 0x847000 bytes needed at 0x1000000, RAM ends at 0x17e0000"},
    {"ram entry reaching past 4 GiB", [](setup_header&, boot_params& p) {
         // Address plus size exceeds 64 bits, and a plain sum would wrap to 0xf0000, below the
         // entry's own start. The entry must still count as covering the whole place.
         ram(p, {{0x100000, 0xffffffffffff0000ull, E820_TYPE_RAM}}); }, nullptr},
    {"place up to 4 GiB", [](setup_header& h, boot_params&) { h.code32_start = 0xff000000; h.init_size = 0x1000000; },
     "Not enough memory: 0x1000000 bytes needed at 0xff000000, RAM ends at 0xff000000"},
};
// clang-format on

TEST_F(SetupRunArea, RangesBelowInsideAndAbove)
{
    for (const area_row& r : rows) {
        // Starts each row from the full baseline; otherwise an initrd, a node pointer or a
        // replaced map would carry over from the row before, as would the screen text.
        SetUp();
        r.place(rm_boot_params.hdr, rm_boot_params);
        // The check either returns or halts the machine, and the fake PC reports which. The
        // argument is the same for every row, so outcomes differ only through the header, the map
        // and the nodes.
        const fake_bios::stop how = fake_bios::run([] { rm_check_run_area(~0u); });
        if (!r.message) {
            // Going on must also be silent, so a stray message fails the row even if the check
            // returned.
            EXPECT_EQ(how, fake_bios::stop::returned) << r.name << ": " << pc().screen;
            EXPECT_EQ(pc().screen, "") << r.name;
            continue;
        }
        EXPECT_EQ(how, fake_bios::stop::halted) << r.name;
        // The whole screen is compared, frame included, so a second message or a different range
        // also fails.
        EXPECT_EQ(pc().screen, std::string("\r\n\r\n") + r.message + "\r\n\r\n -- System halted") << r.name;
    }
}

// The program's own page lies in its segment below 1 MiB + 64 KiB, far below the place, for any
// segment a loader may choose.
TEST_F(SetupRunArea, OwnPageNeverMeetsThePlace)
{
    // A segment starts at ds * 16 and spans 64 KiB. Even 0xffff starts at 0xffff0 and reaches no
    // higher than 0x10ffef, well under 0x1000000.
    for (uint16_t ds : {0x1000, 0x9000, 0xffff}) {
        SetUp();
        // Set after SetUp, which puts ds back to 0x9000 each time.
        pc().ds = ds;
        EXPECT_EQ(fake_bios::run([] { rm_check_run_area(~0u); }), fake_bios::stop::returned) << ds;
    }
}

} // namespace
