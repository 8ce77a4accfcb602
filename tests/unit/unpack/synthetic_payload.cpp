/*
 * Turns a synthetic_kernel description into the compressed payload that the unpack tests feed to
 * the routine. make_payload lays out a zeroed header area, the segment's bytes and the relocation
 * block in that order, then compresses the whole. The uncompressed image is kept beside the gzip
 * member, so a test can edit it and compress again. Values are copied in host byte order, which
 * must be little-endian to match the format.
 */
#include "tests/unit/unpack/synthetic_payload.h"

#include <cstring>
#include <stdexcept>

#include "tools/mkbootimage/gzip_member.h"
#include "tools/mkbootimage/relocations.h"

// The caller must make sure the bytes exist: the vector is not grown. memcpy allows unaligned
// offsets.
void put32(std::vector<uint8_t>& v, uint64_t off, uint32_t x) { std::memcpy(&v[off], &x, 4); }
void put64(std::vector<uint8_t>& v, uint64_t off, uint64_t x) { std::memcpy(&v[off], &x, 8); }
uint32_t get32(const uint8_t* p)
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    return x;
}
uint64_t get64(const uint8_t* p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

synthetic_payload make_payload(const synthetic_kernel& k, uint64_t bss_offset)
{
    synthetic_payload out;
    out.bss_offset = bss_offset;
    out.text_size = k.data.size();
    std::vector<uint8_t>& img = out.image;
    img.assign(SYNTH_SEGMENT_OFFSET, 0);
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(img.data(), ident, sizeof ident);
    if (!k.magic_ok)
        img[1] = 'X';
    // One write fills two 16-bit fields: type 2 (executable) and machine 62 (x86-64).
    put32(img, 0x10, 2 | 62 << 16);
    put64(img, 0x18, k.entry);
    put64(img, 0x20, 0x40);
    img[0x38] = uint8_t(k.phnum);
    img[0x39] = uint8_t(k.phnum >> 8);
    // Only the first few headers are written: a huge e_phnum is there to exhaust the heap.
    for (uint16_t i = 0; i < k.phnum && i < 16; i++) {
        // Sixteen headers end at 0x40 + 16 * 56 = 0x3c0, well inside the 0x1000 bytes reserved.
        uint64_t ph = 0x40 + 56ull * i;
        put32(img, ph, i == 0 ? 1 : 4);
        put64(img, ph + 8, i == 0 ? SYNTH_SEGMENT_OFFSET : 0);
        put64(img, ph + 0x10, 0xffffffff81000000ull);
        put64(img, ph + 0x18, 0x1000000);
        put64(img, ph + 0x20, i == 0 ? k.data.size() : 0);
        put64(img, ph + 0x28, k.data.size());
        put64(img, ph + 0x30, k.align);
    }
    img.insert(img.end(), k.data.begin(), k.data.end());
    relocation_lists lists{k.rel32, k.inverse, k.rel64};
    std::vector<uint8_t> block = encode_relocation_block(lists);
    img.insert(img.end(), block.begin(), block.end());
    std::string error;
    if (!gzip_compress(img, k.file_name, out.gzip, error))
        throw std::runtime_error(error);
    return out;
}
