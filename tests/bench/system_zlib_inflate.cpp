// Raw inflate by the host's zlib library (Debian's build), unprefixed, for the unpack benchmark.
#include <zlib.h>

#include <cstddef>
#include <cstdint>

bool system_zlib_raw_inflate(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len)
{
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        return false;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = uInt(in_len);
    zs.next_out = out;
    zs.avail_out = uInt(out_len);
    const bool ok = inflate(&zs, Z_FINISH) == Z_STREAM_END;
    inflateEnd(&zs);
    return ok;
}
