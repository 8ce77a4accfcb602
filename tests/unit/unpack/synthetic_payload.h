// Small hand-made payloads for the unpack routine's edge cases: one load segment at offset 0 of the
// kernel, chosen relocation entries, and the gzip member around it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "decompressor/unpack.h"

constexpr uint64_t SYNTH_SEGMENT_OFFSET = 0x1000; // file offset of the segment
constexpr uint64_t SYNTH_ENTRY_OFFSET = 0x10;

struct synthetic_kernel {
    std::vector<uint8_t> data = std::vector<uint8_t>(0x3000, 0); // the kernel's bytes (one segment)
    uint64_t align = 0x200000;
    uint16_t phnum = 1; // extra headers are PT_NOTE copies
    bool magic_ok = true;
    uint64_t entry = 0x1000000 + SYNTH_ENTRY_OFFSET; // e_entry
    std::vector<uint32_t> rel32, inverse, rel64;     // entries as the block stores them
    std::string file_name;                           // FNAME field when non-empty
};

// Entry for the field at kernel offset `offset`.
constexpr uint32_t entry_for(uint64_t offset) { return uint32_t(0x81000000u + offset); }

struct synthetic_payload {
    std::vector<uint8_t> image, gzip;
    uint64_t bss_offset = 0;
    uint64_t text_size = 0; // make_payload: the segment's size (the whole kernel is code)
    kernel_payload payload() const { return {gzip.data(), gzip.size(), image.size(), bss_offset, text_size}; }
};

synthetic_payload make_payload(const synthetic_kernel& k, uint64_t bss_offset);
void put32(std::vector<uint8_t>& v, uint64_t off, uint32_t x);
void put64(std::vector<uint8_t>& v, uint64_t off, uint64_t x);
uint32_t get32(const uint8_t* p);
uint64_t get64(const uint8_t* p);
