// gzip member writer over libdeflate's raw DEFLATE (whole-buffer, much faster than zlib at the
// best levels on the big test kernels, and smaller at its strongest level).
#include "tools/mkbootimage/gzip_member.h"

#include <libdeflate.h>

#include "tools/mkbootimage/kernel_elf.h"

bool gzip_compress(const std::vector<uint8_t>& data, const std::string& file_name, std::vector<uint8_t>& out,
                   std::string& error)
{
    const uint8_t flg = file_name.empty() ? 0 : 0x08;
    out = {0x1f, 0x8b, 0x08, flg, 0, 0, 0, 0, 0x02, 0x03};
    if (!file_name.empty()) {
        out.insert(out.end(), file_name.begin(), file_name.end());
        out.push_back(0);
    }
    libdeflate_compressor* c = libdeflate_alloc_compressor(PAYLOAD_COMPRESSION_LEVEL);
    if (!c) {
        error = "libdeflate: cannot allocate a compressor";
        return false;
    }
    size_t header = out.size();
    out.resize(header + libdeflate_deflate_compress_bound(c, data.size()));
    size_t produced =
        libdeflate_deflate_compress(c, data.data(), data.size(), out.data() + header, out.size() - header);
    libdeflate_free_compressor(c);
    if (!produced) {
        error = "libdeflate: compression failed";
        return false;
    }
    out.resize(header + produced);
    uint8_t trailer[8];
    write_le(trailer, 4, libdeflate_crc32(0, data.data(), data.size()));
    write_le(trailer + 4, 4, uint32_t(data.size()));
    out.insert(out.end(), trailer, trailer + 8);
    return true;
}
