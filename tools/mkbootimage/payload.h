// The payload side of the image builder: from a kernel ELF, the decompressed image (the ELF's
// loaded part followed by the relocation block), its gzip member and the build-time constants.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkbootimage/relocations.h"

// Deliberate faults for the tests of the unpack routine's failure paths.
struct payload_options {
    bool test_bad_elf_magic = false;   // first byte of the ELF magic cleared
    bool test_bad_p_align = false;     // first PT_LOAD's p_align set to 0x1000
    bool test_reloc_outside = false;   // extra 64-bit list entry beyond kernel_bss_offset (fires only when relocating)
    bool test_corrupt_deflate = false; // first DEFLATE block given the reserved block type
    std::string gzip_file_name;        // non-empty: FLG.FNAME set with this name
};

struct payload_result {
    std::vector<uint8_t> gzip;  // the one gzip member
    std::vector<uint8_t> image; // what it inflates to: ELF file, then the relocation block
    relocation_lists lists;
    uint64_t compressed_payload_length = 0;
    uint64_t decompressed_image_length = 0;
    uint64_t kernel_memory_size = 0; // first byte to the end of the last zero-initialised area, 4 KiB rounded
    uint64_t kernel_text_size = 0;   // code span from the first byte, 4 KiB rounded
    uint64_t default_load_address = KERNEL_PHYS_BASE;
    uint64_t kernel_bss_offset = 0; // highest offset a relocated field may have
    uint64_t entry_offset = 0;      // e_entry - default_load_address
};

// False, with a message naming the reason, for a kernel the image cannot carry.
[[nodiscard]] bool build_payload(const std::vector<uint8_t>& elf, const payload_options& opt, payload_result& out,
                                 std::string& error);

// The kernel's layout as the payload describes it (checks of build_payload; shared with the tests).
struct kernel_layout {
    uint64_t memory_size = 0, text_size = 0, bss_offset = 0, file_end = 0;
    relocation_limits limits;
};
[[nodiscard]] bool check_kernel_layout(const kernel_elf& elf, kernel_layout& out, std::string& error);
