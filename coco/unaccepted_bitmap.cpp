// Bit runs and searches over the unaccepted-memory bitmap, a word at a time. A table's bitmap
// need not hold whole words: a word only partly inside the run or the searched size is touched
// byte by byte, only where its bits are.
#include "coco/unaccepted.h"

namespace {

constexpr uint32_t WORD_BITS = 64;

void change_masked(uint64_t* word, uint64_t mask, bool set)
{
    uint8_t* bytes = reinterpret_cast<uint8_t*>(word);
    for (uint32_t i = 0; i < 8; ++i) {
        const uint8_t m = uint8_t(mask >> (8 * i));
        if (m)
            bytes[i] = set ? bytes[i] | m : bytes[i] & uint8_t(~m);
    }
}

// Word index of the bitmap with the bytes at or beyond size bits read as zero.
uint64_t load(const uint64_t* bitmap, uint64_t index, uint64_t size)
{
    if ((index + 1) * WORD_BITS <= size)
        return bitmap[index];
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bitmap + index);
    uint64_t word = 0;
    for (uint64_t i = 0; index * WORD_BITS + 8 * i < size; ++i)
        word |= uint64_t(bytes[i]) << (8 * i);
    return word;
}

// One run routine for both directions: whole words in the middle, masked words at the ends.
void change_run(uint64_t* bitmap, uint32_t first, int32_t count, bool set)
{
    if (count <= 0)
        return;
    uint64_t* word = bitmap + first / WORD_BITS;
    uint64_t end = uint64_t(first) + uint32_t(count);
    int64_t remaining = count;
    uint32_t shift = first % WORD_BITS;
    uint64_t mask = ~0ull << shift;
    int64_t bits_to_change = WORD_BITS - shift;
    while (remaining >= bits_to_change) {
        if (mask == ~0ull)
            *word = set ? ~0ull : 0;
        else
            change_masked(word, mask, set);
        ++word;
        remaining -= bits_to_change;
        bits_to_change = WORD_BITS;
        mask = ~0ull;
    }
    if (remaining > 0) {
        mask &= ~0ull >> ((WORD_BITS - end % WORD_BITS) % WORD_BITS);
        change_masked(word, mask, set);
    }
}

uint64_t seek(const uint64_t* bitmap, uint64_t size, uint64_t from, bool want_set)
{
    if (from >= size)
        return size;
    uint64_t index = from / WORD_BITS;
    uint64_t word = want_set ? load(bitmap, index, size) : ~load(bitmap, index, size);
    word &= ~0ull << (from % WORD_BITS);
    while (!word) {
        ++index;
        if (index * WORD_BITS >= size)
            return size;
        word = want_set ? load(bitmap, index, size) : ~load(bitmap, index, size);
    }
    uint64_t found = index * WORD_BITS + uint64_t(__builtin_ctzll(word));
    return found < size ? found : size;
}

} // namespace

void bitmap_set_run(uint64_t* bitmap, uint32_t first, int32_t count) { change_run(bitmap, first, count, true); }

void bitmap_clear_run(uint64_t* bitmap, uint32_t first, int32_t count) { change_run(bitmap, first, count, false); }

uint64_t bitmap_seek_set(const uint64_t* bitmap, uint64_t size, uint64_t from)
{
    return seek(bitmap, size, from, true);
}

uint64_t bitmap_seek_clear(const uint64_t* bitmap, uint64_t size, uint64_t from)
{
    return seek(bitmap, size, from, false);
}
