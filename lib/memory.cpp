// memcpy, memmove, memset, memcmp and bcmp. The compiler may emit calls to these itself, so they
// must not be built from loops the compiler could turn back into such calls (the image flags forbid
// that transformation).
#include <stddef.h>
#include <stdint.h>

#include "lib/string.h"

void boot_warn(const char* text);

namespace {

// A word at any address: a packed record has alignment 1 for every compiler (an aligned(1)
// typedef lowers it for GCC only; clang keeps the 8-byte alignment and flags the loads).
struct __attribute__((packed, may_alias)) unaligned_u64 {
    uint64_t value;
};

// The destination starts inside the source: a forward copy would read bytes it already wrote.
bool forward_copy_corrupts(const void* dst, const void* src, size_t n)
{
    auto d = reinterpret_cast<uintptr_t>(dst);
    auto s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < n;
}

uint64_t load_word(const uint8_t* p) { return reinterpret_cast<const unaligned_u64*>(p)->value; }
void store_word(uint8_t* p, uint64_t v) { reinterpret_cast<unaligned_u64*>(p)->value = v; }

// Blocks of BLOCK_WORDS words, the whole block loaded before any of it is stored, then single
// words and bytes. Every load precedes the stores that may overwrite its bytes, so any destination
// below the source ends as a word-by-word ascending copy would leave it. Under emulation a
// destination a multiple of 1 MiB below its source (each ELF segment moves down by 2 MiB) shares the
// source's slot in the emulator's translation cache: alternating single loads and stores miss there
// on every access, blocks once per block (16 words fit the registers with few spills).
constexpr size_t BLOCK_WORDS = 16;

void copy_forward(uint8_t* d, const uint8_t* s, size_t n)
{
    size_t i = 0;
    for (; n - i >= BLOCK_WORDS * 8; i += BLOCK_WORDS * 8) {
        uint64_t block[BLOCK_WORDS];
#pragma GCC unroll 16
        for (size_t k = 0; k < BLOCK_WORDS; k++)
            block[k] = load_word(s + i + 8 * k);
#pragma GCC unroll 16
        for (size_t k = 0; k < BLOCK_WORDS; k++)
            store_word(d + i + 8 * k, block[k]);
    }
    for (; n - i >= 8; i += 8)
        store_word(d + i, load_word(s + i));
    for (; i < n; i++)
        d[i] = s[i];
}

// Words from the top down, then the bytes left at the bottom: every word is read before the store
// that may overwrite it, and no later read reaches a byte already written (dst lies above src).
// A loop rather than std + rep movsq: an exception taken in the middle would run its handler with
// the direction flag set.
void copy_backward(uint8_t* d, const uint8_t* s, size_t n)
{
    size_t i = n;
    for (; i >= 8; i -= 8)
        reinterpret_cast<unaligned_u64*>(d + i - 8)->value = reinterpret_cast<const unaligned_u64*>(s + i - 8)->value;
    for (; i > 0; i--)
        d[i - 1] = s[i - 1];
}

} // namespace

extern "C" {

void* memmove(void* dst, const void* src, size_t n)
{
    if (forward_copy_corrupts(dst, src, n))
        copy_backward(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
    else
        copy_forward(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
    return dst;
}

void* memcpy(void* dst, const void* src, size_t n)
{
    if (forward_copy_corrupts(dst, src, n)) {
        boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backward(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
    } else {
        copy_forward(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
    }
    return dst;
}

// n / 8 words by the string instruction (cld first: the direction flag may be set in code an
// exception interrupted), then the remaining bytes.
void* memset(void* dst, int c, size_t n)
{
    const uint64_t pattern = uint64_t(uint8_t(c)) * 0x0101010101010101ull;
    void* d = dst;
    size_t words = n / 8;
    asm volatile("cld\n\trep stosq" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
    auto* tail = static_cast<uint8_t*>(d);
    for (size_t i = 0; i < n % 8; i++)
        tail[i] = static_cast<uint8_t>(c);
    return dst;
}

int memcmp(const void* s1, const void* s2, size_t n)
{
    auto* a = static_cast<const uint8_t*>(s1);
    auto* b = static_cast<const uint8_t*>(s2);
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return 1;
    return 0;
}

int bcmp(const void* s1, const void* s2, size_t n) { return memcmp(s1, s2, n); }

} // extern "C"
