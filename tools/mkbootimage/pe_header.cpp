#include "tools/mkbootimage/pe_header.h"

#include <cstring>

#include "tools/mkbootimage/file_bytes.h"

namespace {

constexpr uint32_t loader_magic = 0x818223cd;
constexpr uint16_t machine_x86_64 = 0x8664;
constexpr uint16_t coff_characteristics = 0x206; // executable, line numbers and debug info stripped
// In the PE section flags 0x40000000 is readable, 0x02000000 discardable and 0x40 initialised
// data. Code adds executable and .data adds writable, so no section is both writable and
// executable.
constexpr uint32_t scn_data_discardable = 0x42000040;
constexpr uint32_t scn_code = 0x60000020;
constexpr uint32_t scn_data_rw = 0xc0000040;

struct section_entry {
    const char* name;
    uint32_t virtual_size, virtual_address, raw_size, raw_pointer, characteristics;
};

void write_coff_header(std::vector<uint8_t>& f)
{
    constexpr uint32_t coff = pe_header_offset + 4;
    std::memcpy(f.data() + pe_header_offset, "PE\0\0", 4);
    put_le<uint16_t>(f, coff + 0, machine_x86_64);
    put_le<uint16_t>(f, coff + 2, pe_section_count);
    put_le<uint32_t>(f, coff + 4, 0);  // TimeDateStamp
    put_le<uint32_t>(f, coff + 8, 0);  // PointerToSymbolTable
    put_le<uint32_t>(f, coff + 12, 1); // NumberOfSymbols
    put_le<uint16_t>(f, coff + 16, pe_section_table - pe_optional_header);
    put_le<uint16_t>(f, coff + 18, coff_characteristics);
}

void write_optional_header(const image_plan& plan, std::vector<uint8_t>& f)
{
    constexpr uint32_t o = pe_optional_header;
    put_le<uint16_t>(f, o + 0x00, 0x20b); // PE32+
    f[o + 0x02] = 2;                      // linker version 2.20
    f[o + 0x03] = 0x14;
    put_le<uint32_t>(f, o + 0x04, plan.text_size);         // SizeOfCode
    put_le<uint32_t>(f, o + 0x08, plan.data_virtual_size); // SizeOfInitializedData
    put_le<uint32_t>(f, o + 0x0c, 0);
    put_le<uint32_t>(f, o + 0x10, plan.entry_point);
    put_le<uint32_t>(f, o + 0x14, pm_part_offset); // BaseOfCode
    put_le<uint64_t>(f, o + 0x18, 0);              // ImageBase
    put_le<uint32_t>(f, o + 0x20, section_alignment);
    put_le<uint32_t>(f, o + 0x24, file_alignment);
    put_le<uint16_t>(f, o + 0x2c, 3); // MajorImageVersion
    put_le<uint32_t>(f, o + 0x38, plan.size_of_image());
    put_le<uint32_t>(f, o + 0x3c, 0x1000); // SizeOfHeaders
    put_le<uint32_t>(f, pe_checksum_field, 0);
    put_le<uint16_t>(f, o + 0x44, 10);    // EFI application
    put_le<uint16_t>(f, o + 0x46, 0x100); // NX compatible
    put_le<uint32_t>(f, o + 0x6c, 6);     // NumberOfRvaAndSizes; every directory stays 0
}

void write_section_table(const image_plan& plan, std::vector<uint8_t>& f)
{
    constexpr uint32_t setup_start = 0x1000;
    const section_entry sections[pe_section_count] = {
        {".setup", sbat_offset - setup_start, setup_start, sbat_offset - setup_start, setup_start,
         scn_data_discardable},
        {".sbat", plan.sbat_length, sbat_offset, sbat_raw_size, sbat_offset, scn_data_discardable},
        {".text", plan.text_size, pm_part_offset, plan.text_size, pm_part_offset, scn_code},
        {".data", plan.data_virtual_size, plan.data_offset(), plan.data_file_size, plan.data_offset(), scn_data_rw},
    };
    for (uint32_t i = 0; i < pe_section_count; ++i) {
        const section_entry& s = sections[i];
        const uint32_t e = pe_section_table + i * pe_section_entry_size;
        std::memset(f.data() + e, 0, pe_section_entry_size);
        std::memcpy(f.data() + e, s.name, std::strlen(s.name));
        put_le<uint32_t>(f, e + 8, s.virtual_size);
        put_le<uint32_t>(f, e + 12, s.virtual_address);
        put_le<uint32_t>(f, e + 16, s.raw_size);
        put_le<uint32_t>(f, e + 20, s.raw_pointer);
        put_le<uint32_t>(f, e + 36, s.characteristics);
    }
}

} // namespace

void write_boot_sector(const image_plan& plan, std::vector<uint8_t>& f)
{
    constexpr uint32_t fill_start = pe_section_table + pe_section_count * pe_section_entry_size;
    std::memset(f.data(), 0, fill_start);
    f[0] = 'M';
    f[1] = 'Z';
    put_le<uint32_t>(f, 0x38, loader_magic);
    put_le<uint32_t>(f, 0x3c, pe_header_offset);
    write_coff_header(f);
    write_optional_header(plan, f);
    write_section_table(plan, f);
    // The fill covers the sentinel byte at 0x1ef: a loader copying this sector into its page sets it.
    std::memset(f.data() + fill_start, 0xff, 0x1f1 - fill_start);
}
