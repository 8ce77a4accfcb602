#include "tools/mkbootimage/setup_header.h"

#include <cstring>

#include "tools/mkbootimage/file_bytes.h"

namespace {

constexpr uint16_t boot_protocol_version = 0x020f;
constexpr uint8_t loaded_high = 0x01;
constexpr uint16_t xloadflags_image = 0x7b; // 64-bit entry, above 4G, EFI handover 64, kexec, 5, 6
constexpr uint32_t kernel_alignment = 0x1000000;
constexpr uint8_t min_alignment_log2 = 21;
constexpr uint32_t cmdline_size = 2047;
constexpr uint16_t setup_heap_end_ptr = 0x5200; // the setup program's heap end, less 0x200

} // namespace

void write_setup_header(const image_plan& plan, std::vector<uint8_t>& f)
{
    std::memset(f.data() + 0x1f1, 0, setup_program_offset - 0x1f1);
    f[0x1f1] = setup_area_size / 512 - 1; // setup_sects
    put_le<uint16_t>(f, 0x1f2, 1);        // root_flags
    put_le<uint32_t>(f, 0x1f4, plan.syssize);
    put_le<uint16_t>(f, 0x1fa, 0xffff); // vid_mode: normal
    put_le<uint16_t>(f, 0x1fe, 0xaa55); // boot_flag
    f[0x200] = 0xeb;                    // jump: short jump to the setup program
    f[0x201] = uint8_t(setup_program_offset - 0x202);
    std::memcpy(f.data() + 0x202, "HdrS", 4);
    put_le<uint16_t>(f, 0x206, boot_protocol_version);
    put_le<uint16_t>(f, 0x20c, 0x1000); // start_sys_seg
    put_le<uint16_t>(f, 0x20e, plan.kernel_version);
    f[0x211] = loaded_high;
    put_le<uint16_t>(f, 0x212, 0x8000);   // setup_move_size
    put_le<uint32_t>(f, 0x214, 0x100000); // code32_start
    put_le<uint16_t>(f, 0x224, setup_heap_end_ptr);
    put_le<uint32_t>(f, 0x22c, 0x7fffffff); // initrd_addr_max
    put_le<uint32_t>(f, 0x230, kernel_alignment);
    f[0x234] = 1; // relocatable_kernel
    f[0x235] = min_alignment_log2;
    put_le<uint16_t>(f, 0x236, xloadflags_image);
    put_le<uint32_t>(f, 0x238, cmdline_size);
    put_le<uint32_t>(f, 0x248, plan.payload_offset);
    put_le<uint32_t>(f, 0x24c, plan.payload_length);
    put_le<uint64_t>(f, 0x258, plan.pref_address);
    put_le<uint32_t>(f, 0x260, plan.init_size);
    put_le<uint32_t>(f, 0x264, plan.handover_offset);
    put_le<uint32_t>(f, 0x268, plan.kernel_info_offset);
}
