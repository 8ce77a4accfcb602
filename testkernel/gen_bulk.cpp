// Writes the bulk data of a big test kernel, the stream the kernel checks: `random` (incompressible
// xorshift words) or `mixed` (compresses about like a real kernel).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testkernel/bulk_stream.h"

namespace {

struct writer {
    std::vector<uint8_t>& data;
    bool literal(uint64_t pos, uint8_t b)
    {
        data[pos] = b;
        return true;
    }
    bool copy(uint64_t pos, uint64_t from)
    {
        data[pos] = data[from];
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    const bool mixed = argc == 4 && std::strcmp(argv[3], "mixed") == 0;
    if (argc < 3 || argc > 4 || (argc == 4 && !mixed && std::strcmp(argv[3], "random") != 0)) {
        std::fprintf(stderr, "usage: gen_bulk OUTPUT BYTES [random|mixed]\n");
        return 2;
    }
    uint64_t size = std::strtoull(argv[2], nullptr, 0) & ~uint64_t(7);
    std::vector<uint8_t> data(size);
    if (mixed) {
        writer w{data};
        tk_bulk_mixed(size, w);
    } else {
        uint64_t state = TK_BULK_SEED;
        for (uint64_t off = 0; off < size; off += 8) {
            uint64_t word = tk_xorshift(state);
            for (int i = 0; i < 8; i++)
                data[off + i] = uint8_t(word >> (8 * i));
        }
    }
    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
