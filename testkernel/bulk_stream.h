// The big variants' data streams, shared by the host generator (gen_bulk) and the kernel's check.
#pragma once
#include <stdint.h>

constexpr uint64_t TK_BULK_SEED = 0x9e3779b97f4a7c15ull;

inline uint64_t tk_xorshift(uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Like kernel code and data to a DEFLATE coder (about 4:1): runs of 1-4 literals from a skewed byte
// distribution, each run followed by a copy of 3-34 earlier bytes from up to 32 KiB back.
// The sink takes literal(pos, byte) and copy(pos, from); the generator writes or checks through it.
template <class Sink> void tk_bulk_mixed(uint64_t size, Sink& sink)
{
    uint64_t state = TK_BULK_SEED;
    uint64_t pos = 0;
    while (pos < size) {
        uint64_t r = tk_xorshift(state);
        for (uint64_t n = 1 + (r & 3); n > 0 && pos < size; n--, pos++) {
            uint64_t b = tk_xorshift(state);
            if (!sink.literal(pos, uint8_t(b & (b >> 8))))
                return;
        }
        uint64_t len = 3 + ((r >> 3) & 31), dist = 1 + ((r >> 8) & 0x7fff);
        if (dist > pos)
            continue;
        for (; len > 0 && pos < size; len--, pos++)
            if (!sink.copy(pos, pos - dist))
                return;
    }
}
