#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkbootimage/image_plan.h"
#include "tools/mkbootimage/pm_elf.h"

// What the layout needs besides the linked protected-mode part.
struct layout_input {
    std::vector<uint8_t> setup_program; // flat 16-bit program placed at 0x26c; empty: halting stand-in
    std::vector<uint8_t> gzip;          // the payload as linked into .payload
    std::string kernel_release;         // version banner and SBAT version field
    uint64_t decompressed_image_length = 0;
    uint64_t kernel_memory_size = 0;
    uint64_t default_load_address = 0;
    uint64_t inplace_gap = 0; // measure_inplace_gap, or the whole output when unknown
};

// The symbols of pm.elf the layout reads (values are offsets from the protected-mode part).
struct pm_symbols {
    uint64_t pm_entry32, pm_entry64, efi_image_entry, efi_handover_protocol_entry, kernel_info, payload_begin,
        payload_end, data_start, checksum_word, bss_start, end;
};

[[nodiscard]] bool read_pm_symbols(const pm_elf& pm, pm_symbols& out, std::string& error);

// The kernel's reserved output size: max(decompressed length, memory size) rounded up to 2 MiB.
[[nodiscard]] uint64_t reserved_output_size(uint64_t decompressed_image_length, uint64_t kernel_memory_size);

// init_size: the copy of the image (from the protected-mode part to _end) sits at the top of
// init_size bytes from the output address, placed so that unpacking in place never overwrites input
// still to be read or code after the payload, and so that the kernel's reserved size ends below the
// copy's stack, heap and page tables.
[[nodiscard]] uint64_t choose_init_size(const pm_symbols& sym, const layout_input& in);

// The flat 16-bit setup program ends with this word; the program checks it to see that the loader
// loaded every setup sector.
constexpr uint32_t setup_signature = 0x5a5aaa55;
[[nodiscard]] bool check_setup_program(const std::vector<uint8_t>& program, std::string& error);
// The release must be printable, without commas, and fit beside the setup program (empty: stand-in).
[[nodiscard]] bool check_kernel_release(const std::string& release, const std::vector<uint8_t>& setup_program,
                                        std::string& error);

[[nodiscard]] std::string sbat_text(const std::string& kernel_release);

// Builds the whole file (unsigned: CheckSum and certificate directory 0, checksum word filled).
[[nodiscard]] bool lay_out_image(const pm_elf& pm, const layout_input& in, std::vector<uint8_t>& file, image_plan& plan,
                                 std::string& error);
