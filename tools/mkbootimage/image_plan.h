#pragma once
#include <cstdint>

// Fixed places of the image file. File offsets equal relative virtual addresses throughout.
constexpr uint32_t setup_area_size = 0x5000; // boot sector + setup sectors
constexpr uint32_t pm_part_offset = 0x5000;  // protected-mode part (.text) starts here
constexpr uint32_t sbat_offset = 0x4000;
constexpr uint32_t sbat_raw_size = 0x1000;
constexpr uint32_t setup_program_offset = 0x26c; // first instruction of the 16-bit program
constexpr uint32_t section_alignment = 0x1000;
constexpr uint32_t file_alignment = 0x200;

// Every value of the headers that depends on the sizes of the parts, all derived by the builder.
// Offsets named *_offset here are file offsets unless the name says otherwise.
struct image_plan {
    uint32_t text_size = 0;         // .text: [0x5000, 0x5000 + text_size), raw and virtual
    uint32_t data_file_size = 0;    // .data raw size; the last 4 bytes are the checksum word
    uint32_t data_virtual_size = 0; // .data up to the end of the image's zero-initialised memory
    uint32_t entry_point = 0;       // AddressOfEntryPoint (PE entry of the stub)
    uint32_t sbat_length = 0;       // .sbat VirtualSize
    // setup header
    uint32_t syssize = 0;        // protected-mode part in 16-byte units
    uint16_t kernel_version = 0; // banner offset - 0x200
    uint32_t payload_offset = 0; // relative to the protected-mode part
    uint32_t payload_length = 0;
    uint64_t pref_address = 0;
    uint32_t init_size = 0;
    uint32_t handover_offset = 0;    // handover entry - protected-mode part - 0x200
    uint32_t kernel_info_offset = 0; // relative to the protected-mode part

    [[nodiscard]] uint32_t data_offset() const { return pm_part_offset + text_size; }
    [[nodiscard]] uint32_t file_size() const { return data_offset() + data_file_size; }
    [[nodiscard]] uint32_t checksum_offset() const { return file_size() - 4; }
    [[nodiscard]] uint32_t size_of_image() const { return data_offset() + data_virtual_size; }
};

constexpr uint32_t align_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
