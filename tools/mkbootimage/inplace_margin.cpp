/*
 * Finds the raw DEFLATE data behind the gzip header, inflates it through one reused scratch buffer
 * and records how far the output count gets ahead of the input count. Both counts start at the
 * DEFLATE data, so a caller placing the payload must add the header's length itself.
 */
#include "tools/mkbootimage/inplace_margin.h"

#include <zlib.h>

#include <algorithm>

namespace {

// Start of the raw DEFLATE stream: after the 10 fixed bytes and an optional file name.
bool deflate_start(const std::vector<uint8_t>& gzip, size_t& start)
{
    if (gzip.size() < 10 || gzip[0] != 0x1f || gzip[1] != 0x8b || gzip[2] != 8)
        return false;
    start = 10;
    if (gzip[3] & 0x08) {
        while (start < gzip.size() && gzip[start] != 0)
            ++start;
        if (start == gzip.size())
            return false;
        ++start;
    }
    return true;
}

} // namespace

bool measure_inplace_gap(const std::vector<uint8_t>& gzip, uint64_t& gap, std::string& error)
{
    gap = 0;
    size_t start = 0;
    if (!deflate_start(gzip, start)) {
        error = "payload is not a gzip member";
        return false;
    }
    // Negative window bits make zlib expect raw DEFLATE, with no header or trailer.
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) {
        error = "zlib initialisation failed";
        return false;
    }
    std::vector<uint8_t> scratch(inplace_step);
    zs.next_in = const_cast<Bytef*>(gzip.data() + start);
    zs.avail_in = static_cast<uInt>(gzip.size() - start);
    int rc = Z_OK;
    // Starting at 0 keeps the gap at one step or more, even if output never leads.
    int64_t worst = 0;
    while (rc == Z_OK) {
        zs.next_out = scratch.data();
        zs.avail_out = inplace_step;
        rc = inflate(&zs, Z_NO_FLUSH);
        worst = std::max<int64_t>(worst, int64_t(zs.total_out) - int64_t(zs.total_in));
        // No progress with output room left means the input ended early.
        if (rc == Z_BUF_ERROR && zs.avail_out != 0)
            break;
        if (rc == Z_BUF_ERROR)
            rc = Z_OK;
    }
    inflateEnd(&zs);
    // Within one step the output may advance by a whole step while no input is read.
    gap = uint64_t(worst) + inplace_step;
    if (rc != Z_STREAM_END) {
        error = "payload's DEFLATE stream does not decode";
        return false;
    }
    return true;
}
