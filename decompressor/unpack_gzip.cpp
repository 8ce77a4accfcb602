// The gzip stage of the unpack: the member header is parsed here, the raw DEFLATE stream is
// inflated by zlib straight into the output buffer, with zlib's memory from the boot heap.
#include "decompressor/unpack.h"
#include "decompressor/zlib/boot_zlib.h"
#include "lib/boot_heap.h"
#include "lib/string.h"

namespace {

constexpr uint64_t GZIP_HEADER_SIZE = 10;
constexpr uint8_t GZIP_FNAME = 0x08;

voidpf heap_zalloc(voidpf, uInt items, uInt size)
{
    uint64_t bytes = uint64_t(items) * size;
    if (bytes > 0x7fffffff)
        return Z_NULL;
    return boot_heap_alloc(int32_t(bytes));
}

void heap_zfree(voidpf, voidpf block) { boot_heap_free(block); }

// Offset of the DEFLATE stream, or 0 after reporting a bad header.
uint64_t parse_gzip_header(const uint8_t* in, uint64_t length, decompress_error_callback error)
{
    int64_t available = int64_t(length);
    if (!length)
        available = gunzip_no_more_input(nullptr, 0);
    if (available <= 9 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 0x08) {
        error("Not a gzip file");
        return 0;
    }
    uint64_t pos = GZIP_HEADER_SIZE;
    if (in[3] & GZIP_FNAME) {
        while (pos < length && in[pos])
            pos++;
        if (pos >= length) {
            error("header error");
            return 0;
        }
        pos++;
    }
    return pos;
}

bool inflate_stream(z_stream& zs, decompress_error_callback error)
{
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (zs.avail_in == 0 && gunzip_no_more_input(nullptr, 0) < 0) {
            error("read error");
            return false;
        }
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            error("uncompression error");
            return false;
        }
    }
    return true;
}

} // namespace

int64_t gunzip_no_more_input(void*, uint64_t) { return -1; }

bool gunzip_payload(const kernel_payload& payload, uint8_t* output, decompress_error_callback error)
{
    if (!output) {
        error("Out of memory while allocating output buffer");
        return false;
    }
    auto* zs = static_cast<z_stream*>(boot_heap_alloc(int32_t(sizeof(z_stream))));
    if (!zs) {
        error("Out of memory while allocating z_stream");
        return false;
    }
    memset(zs, 0, sizeof *zs);
    zs->zalloc = heap_zalloc;
    zs->zfree = heap_zfree;
    // The decoder state is the workspace; zlib takes it through the allocator above.
    if (inflateInit2(zs, -MAX_WBITS) != Z_OK) {
        error("Out of memory while allocating workspace");
        boot_heap_free(zs);
        return false;
    }
    bool ok = false;
    if (uint64_t start = parse_gzip_header(payload.gzip, payload.gzip_length, error)) {
        // An unknown decompressed length leaves the output bounded only by what zlib can count.
        uint64_t limit = payload.image_length ? payload.image_length : 0xffffffffu;
        zs->next_in = const_cast<Bytef*>(payload.gzip + start);
        zs->avail_in = uInt(payload.gzip_length - start);
        zs->next_out = output;
        zs->avail_out = uInt(limit > 0xffffffffu ? 0xffffffffu : limit);
        ok = inflate_stream(*zs, error);
        // A stream that ends early leaves the rest of the image unwritten for the later stages.
        if (ok && payload.image_length && zs->total_out != payload.image_length) {
            error("Decompressed kernel is shorter than its recorded length");
            ok = false;
        }
    }
    inflateEnd(zs);
    boot_heap_free(zs);
    return ok;
}
