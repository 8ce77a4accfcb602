// Memory, processor and run control of the fake PC.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/setup/rm_setup.h"
#include "tests/fakes/bios/fake_bios.h"

namespace fake_bios {
namespace {
// Holds the one scripted machine and implements the setup program's rm_* functions over its plain
// fields. Far memory accesses turn segment and offset into an index with linear(), while near
// pointers are mapped to made-up offsets in near_map. run() sets a jump point, and rm_halt and
// rm_pm_jump leave through it, so what the code did up to the stop stays in m() for the test to
// inspect. reset() replaces the machine and forgets the near offsets.
machine* current = new machine;
std::jmp_buf stop_point;
bool running = false;
std::vector<std::pair<const void*, uint16_t>> near_map;
uint16_t near_next = 0x6000;

[[noreturn]] void stop_with(stop how)
{
    // Without a live run() frame the jump target is stale and longjmp to it is undefined, so this
    // ends the test program with a message instead.
    if (!running) {
        std::fprintf(stderr, "fake_bios: halt or mode switch outside fake_bios::run\n");
        std::abort();
    }
    // The enum value travels as the jump value: halted is 1, pm_jump is 2. stop::returned must not
    // be passed, because longjmp delivers 0 as 1.
    std::longjmp(stop_point, static_cast<int>(how));
}
} // namespace

machine& m() { return *current; }

// The old machine is deleted, so references taken from m() before this call dangle.
void reset()
{
    delete current;
    current = new machine;
    near_map.clear();
    near_next = 0x6000;
}

// Calls must not nest, since there is one stop_point and an inner call clears running on its way
// out. A stop skips the frames in between, so they must hold no objects that need destructors.
stop run(const std::function<void()>& code)
{
    running = true;
    const int how = setjmp(stop_point);
    if (how == 0)
        code();
    running = false;
    return how == 0 ? stop::returned : static_cast<stop>(how);
}

uint32_t linear(uint16_t seg, uint16_t off)
{
    // With A20 off, ffff:0010 gives 0x100000 and is masked to 0. The highest result, ffff:ffff, is
    // 0x10ffef, which is below MEMORY_SIZE, so single-byte accesses can index memory unchecked.
    uint32_t a = static_cast<uint32_t>(seg) * 16 + off;
    if (!m().a20)
        a &= ~0x100000u;
    return a;
}

// Takes a linear address, with no A20 mask. at() checks the first byte only; the caller keeps the
// remaining n - 1 inside memory.
void poke(uint32_t a, const void* data, size_t n) { std::memcpy(&m().memory.at(a), data, n); }
// The extra byte is the terminating NUL.
void poke_string(uint32_t a, const std::string& s) { poke(a, s.c_str(), s.size() + 1); }
uint8_t peek8(uint32_t a) { return m().memory.at(a); }
uint32_t peek32(uint32_t a)
{
    (void)m().memory.at(a + 3);
    uint32_t v;
    std::memcpy(&v, &m().memory[a], 4);
    return v;
}

void* near_pointer(uint16_t offset)
{
    // Each known pointer owns a window of 0x1000 offsets: if p was given 0x6000, offset 0x6010
    // comes back as p + 0x10.
    for (auto& [p, off] : near_map)
        if (offset >= off && offset < off + 0x1000)
            return const_cast<char*>(static_cast<const char*>(p)) + (offset - off);
    return nullptr;
}

void set_cpu(const char* vendor, uint32_t leaf1_eax, uint32_t leaf1_edx, uint32_t ext_edx, uint32_t max_basic,
             uint32_t max_ext)
{
    cpuid_leaf l0{max_basic, 0, 0, 0};
    // CPUID spells the vendor in EBX, EDX, ECX order, so "GenuineIntel" is stored as "Genu",
    // "ineI", "ntel". Exactly 12 characters are read.
    std::memcpy(&l0.b, vendor, 4);
    std::memcpy(&l0.d, vendor + 4, 4);
    std::memcpy(&l0.c, vendor + 8, 4);
    m().cpuid[{0, 0}] = l0;
    m().cpuid[{1, 0}] = {leaf1_eax, 0, 0, leaf1_edx};
    m().cpuid[{0x80000000, 0}] = {max_ext, 0, 0, 0};
    m().cpuid[{0x80000001, 0}] = {0, 0, 0, ext_edx};
}

} // namespace fake_bios

using namespace fake_bios;

uint16_t rm_get_ds() { return m().ds; }
uint16_t rm_get_fs() { return m().fs; }
uint16_t rm_get_gs() { return m().gs; }
uint32_t rm_get_esp() { return m().esp; }

uint16_t rm_near_offset(const void* p)
{
    // The same pointer gets the same offset on each call until reset(), so the program can compare
    // offsets or ask twice.
    for (auto& [q, off] : near_map)
        if (q == p)
            return off;
    near_map.emplace_back(p, near_next);
    const uint16_t off = near_next;
    near_next = static_cast<uint16_t>(near_next + 0x1000);
    return off;
}

void* rm_near_pointer(uint32_t offset) { return &m().segment.at(offset); }

uint8_t rm_far_read8(uint16_t seg, uint16_t off) { return m().memory[linear(seg, off)]; }
void rm_far_write8(uint16_t seg, uint16_t off, uint8_t v) { m().memory[linear(seg, off)] = v; }

namespace {
// Multi-byte accesses wrap at the end of the segment, byte by byte, like the processor's.
// (A constant size keeps the copy a plain load: the A20 tests make hundreds of millions of these.)
template <int n> uint32_t far_read(uint16_t seg, uint16_t off)
{
    // For four bytes the last offset that fits is 0xfffc; from 0xfffd on the access wraps and
    // takes the byte loop below.
    if (off <= 0x10000 - n) {
        const uint32_t a = linear(seg, off);
        if ((a & 0x100000) == (linear(seg, static_cast<uint16_t>(off + n - 1)) & 0x100000)) {
            if constexpr (n == 2) {
                uint16_t v;
                __builtin_memcpy(&v, &m().memory[a], 2);
                return v;
            } else {
                uint32_t v;
                __builtin_memcpy(&v, &m().memory[a], 4);
                return v;
            }
        }
    }
    uint32_t v = 0;
    // Goes from the highest byte down, so the byte at off ends up lowest: 0x34 followed by 0x12
    // reads as 0x1234.
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | rm_far_read8(seg, static_cast<uint16_t>(off + i));
    return v;
}
void far_write(uint16_t seg, uint16_t off, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        rm_far_write8(seg, static_cast<uint16_t>(off + i), static_cast<uint8_t>(v >> (8 * i)));
}
} // namespace

uint16_t rm_far_read16(uint16_t seg, uint16_t off) { return static_cast<uint16_t>(far_read<2>(seg, off)); }
uint32_t rm_far_read32(uint16_t seg, uint16_t off) { return far_read<4>(seg, off); }
void rm_far_write16(uint16_t seg, uint16_t off, uint16_t v) { far_write(seg, off, v, 2); }
void rm_far_write32(uint16_t seg, uint16_t off, uint32_t v)
{
    if (off <= 0x10000 - 4) {
        const uint32_t a = linear(seg, off);
        if ((a & 0x100000) == (linear(seg, static_cast<uint16_t>(off + 3)) & 0x100000)) {
            __builtin_memcpy(&m().memory[a], &v, 4);
            return;
        }
    }
    far_write(seg, off, v, 4);
}

// The image copies with string instructions (rm_copy.image.cpp); here the same copies, four bytes
// at a time and then the rest, the segment ones through the far accessors.
void rm_memcpy(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    // Going through v lets both pointers have any alignment. Seven bytes take one step here and
    // three in the loop below.
    for (; n >= 4; n -= 4, d += 4, s += 4) {
        uint32_t v;
        __builtin_memcpy(&v, s, 4);
        __builtin_memcpy(d, &v, 4);
    }
    while (n--)
        *d++ = *s++;
}

void rm_copy_from_segment(void* dst, uint16_t seg, uint16_t offset, size_t n)
{
    auto* d = static_cast<uint8_t*>(dst);
    // The 16-bit offset wraps, so a copy that runs past 0xffff goes on at offset 0 of the same
    // segment.
    for (; n >= 4; n -= 4, d += 4, offset = static_cast<uint16_t>(offset + 4)) {
        const uint32_t v = rm_far_read32(seg, offset);
        __builtin_memcpy(d, &v, 4);
    }
    for (; n; n--, offset++)
        *d++ = rm_far_read8(seg, offset);
}

void rm_copy_to_segment(uint16_t seg, uint16_t offset, const void* src, size_t n)
{
    const auto* s = static_cast<const uint8_t*>(src);
    for (; n >= 4; n -= 4, s += 4, offset = static_cast<uint16_t>(offset + 4)) {
        uint32_t v;
        __builtin_memcpy(&v, s, 4);
        rm_far_write32(seg, offset, v);
    }
    for (; n; n--, offset++)
        rm_far_write8(seg, offset, *s++);
}

void rm_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d)
{
    // Code under test has to ask rm_eflags_bit_toggles(X86_EFLAGS_ID) first; skipping that check
    // ends the test here.
    if (!m().cpuid_present) {
        std::fprintf(stderr, "fake_bios: CPUID executed on a processor without it\n");
        std::abort();
    }
    // A leaf the test did not script reads as zeros, leaf 7 after set_cpu() included.
    cpuid_leaf r{};
    if (auto it = m().cpuid.find({leaf, subleaf}); it != m().cpuid.end())
        r = it->second;
    *a = r.a;
    *b = r.b;
    *c = r.c;
    *d = r.d;
}

void rm_rdmsr(uint32_t msr, uint32_t* lo, uint32_t* hi)
{
    // An MSR the test did not set reads as 0, and the lookup adds it to the map.
    const uint64_t v = m().msrs[msr];
    *lo = static_cast<uint32_t>(v);
    *hi = static_cast<uint32_t>(v >> 32);
}

void rm_wrmsr(uint32_t msr, uint32_t lo, uint32_t hi)
{
    const uint64_t v = static_cast<uint64_t>(hi) << 32 | lo;
    m().msrs[msr] = v;
    m().msr_writes.emplace_back(msr, v);
    // The hook runs after the store, so it sees the new value in msrs and can replace it.
    if (m().on_wrmsr)
        m().on_wrmsr(msr, v);
}

uint32_t rm_read_cr0() { return m().cr0; }
void rm_write_cr0(uint32_t v) { m().cr0 = v; }

int rm_eflags_bit_toggles(uint32_t mask)
{
    if (mask == X86_EFLAGS_ID)
        return m().cpuid_present;
    if (mask == X86_EFLAGS_AC)
        return m().ac_toggles;
    return 1;
}

void rm_fpu_init_and_store(uint16_t* status, uint16_t* control)
{
    // The outputs stay untouched without an FPU, so the caller must preset them to other values to
    // notice its absence.
    if (!m().fpu_present)
        return;
    *status = 0;
    *control = 0x037f;
}

void rm_cli() { m().events.push_back("cli"); }

void rm_lidt(const void* d)
{
    // The operand is a 16-bit limit with the 32-bit base right behind it at byte 2, so the two are
    // copied separately.
    std::memcpy(&m().idt_limit, d, 2);
    std::memcpy(&m().idt_base, static_cast<const char*>(d) + 2, 4);
    m().events.push_back("lidt");
}

void rm_lgdt(const void* d)
{
    std::memcpy(&m().gdt_limit, d, 2);
    std::memcpy(&m().gdt_base, static_cast<const char*>(d) + 2, 4);
    m().events.push_back("lgdt");
}

void rm_pause() {}

extern "C" void rm_halt()
{
    // Logged first, because stop_with does not return.
    m().events.push_back("halt");
    stop_with(stop::halted);
}

extern "C" void rm_pm_jump(uint32_t entry, uint32_t page)
{
    m().pm_entry = entry;
    m().pm_page = page;
    m().events.push_back("pm_jump");
    stop_with(stop::pm_jump);
}

extern "C" void rm_far_call(uint32_t far_pointer)
{
    m().far_call_target = far_pointer;
    m().events.push_back("far_call");
    // Unlike the protected-mode jump, this returns to the caller once the hook, if set, is done.
    if (m().realmode_hook)
        m().realmode_hook();
}
