// Page allocator behind vmalloc: frames live in one sparse host region (nothing is backed until
// touched), and a frame's number is a scrambled function of its place in the region, so the
// frames of one allocation are never consecutive.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "modules/kernel/vmalloc.h"
#include "tests/fakes/kernel/internal.h"

namespace fk {
namespace {

constexpr uint64_t REGION_BYTES = 10ull << 30;
constexpr uint64_t SLOTS = REGION_BYTES >> PAGE_SHIFT;
constexpr unsigned SLOT_BITS = 22;
constexpr uint64_t SLOT_MASK = (1ull << SLOT_BITS) - 1;
static_assert(SLOTS <= SLOT_MASK + 1);
constexpr uint64_t PFN_MUL = 0x145f491;  // odd, so slot -> pfn is a bijection mod 2^22
constexpr uint64_t PFN_BASE = 0x4000000; // frames above 256 GiB: pfn << 12 needs 64 bits
constexpr uint64_t EAGER_POISON_PAGES = 4096;

constexpr uint64_t inverse(uint64_t a)
{
    uint64_t x = a;
    for (int i = 0; i < 6; i++)
        x *= 2 - a * x;
    return x;
}
constexpr uint64_t PFN_INV = inverse(PFN_MUL);
static_assert(((PFN_MUL * PFN_INV) & SLOT_MASK) == 1);

struct allocator {
    std::mutex lock;
    uint8_t* base = nullptr;
    std::map<uint64_t, uint64_t> free_ranges; // first slot -> slots
    std::map<uint64_t, uint64_t> live;        // first slot -> slots
    page_stats stats{};

    allocator()
    {
        void* p =
            mmap(nullptr, REGION_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            perror("fake kernel: page region");
            abort();
        }
        base = static_cast<uint8_t*>(p);
        free_ranges[0] = SLOTS;
    }

    // The live allocation holding `slot`, or live.end().
    std::map<uint64_t, uint64_t>::iterator owner(uint64_t slot)
    {
        auto it = live.upper_bound(slot);
        if (it == live.begin())
            return live.end();
        --it;
        return slot < it->first + it->second ? it : live.end();
    }

    void* alloc(uint64_t pages)
    {
        std::lock_guard g(lock);
        for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
            if (it->second < pages)
                continue;
            uint64_t first = it->first, left = it->second - pages;
            free_ranges.erase(it);
            if (left)
                free_ranges[first + pages] = left;
            live[first] = pages;
            stats.live_allocations++;
            stats.live_bytes += pages << PAGE_SHIFT;
            return base + (first << PAGE_SHIFT);
        }
        return nullptr;
    }

    bool release(const void* addr)
    {
        std::lock_guard g(lock);
        uint64_t off = static_cast<const uint8_t*>(addr) - base;
        auto it = live.find(off >> PAGE_SHIFT);
        if (addr < base || off >= REGION_BYTES || (off & (PAGE_SIZE - 1)) || it == live.end())
            return false;
        uint64_t first = it->first, pages = it->second;
        live.erase(it);
        stats.live_allocations--;
        stats.live_bytes -= pages << PAGE_SHIFT;
        // Give the memory back; the slots read as zero when next handed out.
        madvise(base + (first << PAGE_SHIFT), pages << PAGE_SHIFT, MADV_DONTNEED);
        auto next = free_ranges.lower_bound(first);
        if (next != free_ranges.end() && next->first == first + pages) {
            pages += next->second;
            free_ranges.erase(next);
        }
        auto prev = free_ranges.lower_bound(first);
        if (prev != free_ranges.begin() && (--prev, prev->first + prev->second == first)) {
            prev->second += pages;
        } else {
            free_ranges[first] = pages;
        }
        return true;
    }
};

allocator& pages()
{
    static allocator a;
    return a;
}

unsigned long slot_to_pfn(uint64_t slot) { return PFN_BASE + ((slot * PFN_MUL) & SLOT_MASK); }

bool pfn_to_slot(unsigned long pfn, uint64_t& slot)
{
    if (pfn < PFN_BASE || pfn - PFN_BASE > SLOT_MASK)
        return false;
    slot = ((pfn - PFN_BASE) * PFN_INV) & SLOT_MASK;
    return slot < SLOTS;
}

void* vmalloc_pages(unsigned long size, bool zero)
{
    might_sleep("vmalloc");
    if (size == 0 || size > REGION_BYTES || fault_check("vmalloc"))
        return nullptr;
    uint64_t count = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    auto* mem = static_cast<uint8_t*>(pages().alloc(count));
    if (!mem || zero)
        return mem;
    // Poison fresh pages; a large allocation gets a sample, so it is not backed all at once.
    for (uint64_t i = 0; i < count; i++) {
        if (count <= EAGER_POISON_PAGES || i == 0 || i == count - 1 || i % 512 == 0)
            memset(mem + (i << PAGE_SHIFT), POISON, PAGE_SIZE);
    }
    return mem;
}

} // namespace

page_stats pages_stats()
{
    std::lock_guard g(pages().lock);
    return pages().stats;
}

unsigned long frames_total() { return SLOTS; }

void* frame_address(unsigned long pfn)
{
    uint64_t slot;
    if (!pfn_to_slot(pfn, slot))
        return nullptr;
    auto& a = pages();
    std::lock_guard g(a.lock);
    if (a.owner(slot) == a.live.end()) {
        a.stats.stale_access++;
        return nullptr;
    }
    return a.base + (slot << PAGE_SHIFT);
}

} // namespace fk

extern "C" void* vmalloc_noprof(unsigned long size) { return fk::vmalloc_pages(size, false); }

extern "C" void* vzalloc_noprof(unsigned long size) { return fk::vmalloc_pages(size, true); }

extern "C" void vfree(const void* addr)
{
    if (!addr)
        return;
    if (!fk::pages().release(addr)) {
        std::lock_guard g(fk::pages().lock);
        fk::pages().stats.bad_frees++;
    }
}

extern "C" unsigned long vmalloc_to_pfn(const void* addr)
{
    auto& a = fk::pages();
    std::lock_guard g(a.lock);
    uint64_t off = static_cast<const uint8_t*>(addr) - a.base;
    if (addr < a.base || off >= fk::REGION_BYTES || a.owner(off >> PAGE_SHIFT) == a.live.end()) {
        a.stats.bad_lookups++;
        return 0;
    }
    return fk::slot_to_pfn(off >> PAGE_SHIFT);
}
