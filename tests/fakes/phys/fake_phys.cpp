/*
 * Backs simulated physical memory with one private host mapping, so that a physical address is an
 * offset from the arena base. Accesses and conversions go through arena_base(), which creates the
 * mapping on first use, and a range or pointer outside the arena aborts the test. Page protection
 * can be changed over parts of the arena until reset() restores and zeroes it.
 */
#include "tests/fakes/phys/fake_phys.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace fake_phys {
namespace {

constexpr uint64_t PAGE = 4096;

uint8_t* map_arena()
{
    void* p = mmap(reinterpret_cast<void*>(ARENA_HOST_ADDRESS), ARENA_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // The kernel refuses an occupied range instead of replacing it, and one that does not know the
    // flag may pick another address, so the result is compared with the wanted address, not just
    // with MAP_FAILED.
    if (p != reinterpret_cast<void*>(ARENA_HOST_ADDRESS)) {
        perror("fake_phys: cannot map the physical-memory arena");
        abort();
    }
    return static_cast<uint8_t*>(p);
}

void check_range(uint64_t phys, uint64_t len)
{
    // Subtracting avoids overflow in phys + len. At 0xfffff000 only 0x1000 bytes remain, so a
    // length of 0x2000 aborts.
    if (phys > ARENA_SIZE || len > ARENA_SIZE - phys) {
        fprintf(stderr, "fake_phys: physical range 0x%llx+0x%llx lies outside the test arena\n",
                static_cast<unsigned long long>(phys), static_cast<unsigned long long>(len));
        abort();
    }
}

} // namespace

uint8_t* arena_base()
{
    static uint8_t* base = map_arena();
    return base;
}

void reset()
{
    uint8_t* base = arena_base();
    mprotect(base, ARENA_SIZE, PROT_READ | PROT_WRITE);
    madvise(base, ARENA_SIZE, MADV_DONTNEED); // private anonymous pages read back as zeros
}

void write(uint64_t phys, const void* data, size_t len)
{
    check_range(phys, len);
    memcpy(arena_base() + phys, data, len);
}

void fill(uint64_t phys, uint8_t value, size_t len)
{
    check_range(phys, len);
    memset(arena_base() + phys, value, len);
}

static void set_protection(uint64_t phys, size_t len, int prot)
{
    // Protection works on whole pages: 0x20 bytes at 0x1ff0 cover 0x1000-0x3000, so neighbouring
    // data on both pages is affected too.
    uint64_t start = phys & ~(PAGE - 1);
    uint64_t end = (phys + len + PAGE - 1) & ~(PAGE - 1);
    check_range(start, end - start);
    if (mprotect(arena_base() + start, end - start, prot) != 0) {
        perror("fake_phys: mprotect");
        abort();
    }
}

void protect(uint64_t phys, size_t len) { set_protection(phys, len, PROT_NONE); }
void unprotect(uint64_t phys, size_t len) { set_protection(phys, len, PROT_READ | PROT_WRITE); }

} // namespace fake_phys

void* phys_to_virt(uint64_t phys)
{
    // Length 0 also admits the address just past the arena, which virt_to_phys accepts in turn.
    fake_phys::check_range(phys, 0);
    return fake_phys::arena_base() + phys;
}

uint64_t virt_to_phys(const volatile void* pointer)
{
    auto p = reinterpret_cast<uintptr_t>(pointer);
    auto base = reinterpret_cast<uintptr_t>(fake_phys::arena_base());
    if (p < base || p - base > fake_phys::ARENA_SIZE) {
        fprintf(stderr, "fake_phys: host pointer %p lies outside the physical-memory arena\n",
                const_cast<void*>(static_cast<const volatile void*>(pointer)));
        abort();
    }
    return p - base;
}
