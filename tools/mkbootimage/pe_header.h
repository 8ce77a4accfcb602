#pragma once
#include <cstdint>
#include <vector>

#include "tools/mkbootimage/image_plan.h"

// PE/COFF field offsets inside the boot sector, for the writer and for readers (tests, checks).
constexpr uint32_t pe_header_offset = 0x40;
constexpr uint32_t pe_optional_header = 0x58;
constexpr uint32_t pe_checksum_field = 0x98; // optional header CheckSum
constexpr uint32_t pe_cert_directory = 0xe8; // data directory 4: certificate table
constexpr uint32_t pe_section_table = 0xf8;
constexpr uint32_t pe_section_count = 4;
constexpr uint32_t pe_section_entry_size = 40;

// Writes bytes [0, 0x1f1) of the file: the DOS stub header, the PE signature, the COFF file header,
// the PE32+ optional header, the four section entries and the 0xff fill. `file` must already be
// at least plan.file_size() bytes long.
void write_boot_sector(const image_plan& plan, std::vector<uint8_t>& file);
