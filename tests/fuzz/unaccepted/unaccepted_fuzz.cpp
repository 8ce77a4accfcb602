// Fuzz target of the unaccepted-memory bookkeeping in a TDX guest, on both roads.
// UEFI road: the stub sets up the table from a pre-exit memory map (or takes one an earlier stage
// installed), then the final map's unaccepted ranges are recorded one by one. Every page of a
// recorded range must end up accepted or inside a unit whose bit is set; nothing outside the
// recorded ranges may be accepted, and a bit is set only for a unit wholly inside one.
// Legacy road: an earlier stage's table (its bytes ending at an inaccessible page) is found through the
// boot-parameter page, then buffers ask for acceptance: exactly the set units they overlap are
// accepted and cleared, everything else stays as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "coco/sev.h"
#include "coco/unaccepted.h"
#include "efistub/stub.h"
#include "efistub/unaccepted_table.h"
#include "include/boot_params.h"
#include "include/phys.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/tdx/fake_tdx.h"
#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fuzz/common/coco_doubles.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

constexpr uint64_t PAGE = 0x1000, MiB = 0x100000;
constexpr uint64_t PARAMS_AT = 0x90000, SYSTAB_AT = 0x91000, TABLES_AT = 0x92000;
constexpr uint64_t TABLE_END = 0x1000000; // the earlier stage's table ends at this guard page
constexpr uint64_t SPACE = 1ull << 32;    // the guest's memory: ranges lie below 4 GiB

using range = std::pair<uint64_t, uint64_t>;

// Sorted, disjoint, page-aligned ranges.
std::vector<range> ranges(FuzzedDataProvider& in, size_t most)
{
    std::vector<range> out;
    uint64_t at = in.ConsumeIntegralInRange<uint64_t>(0, 0x400) * 2 * MiB;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, most); n > 0 && at < SPACE; n--) {
        at += in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 64) * 2 * MiB
                               : in.ConsumeIntegralInRange<uint64_t>(0, 0x2000) * PAGE;
        const uint64_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(1, 16) * 2 * MiB
                                                 : in.ConsumeIntegralInRange<uint64_t>(1, 0x1000) * PAGE;
        if (at + length > SPACE)
            break;
        out.push_back({at, at + length});
        at += length;
    }
    return out;
}

// Sorted ranges merged where they touch.
std::vector<range> coalesced(std::vector<range> v)
{
    std::sort(v.begin(), v.end());
    std::vector<range> out;
    for (const range& r : v) {
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

// The memory the simulated TDX module accepted, as merged ranges (the module refuses to accept a
// page twice, and the guest stops on that).
std::vector<range> accepted()
{
    static constexpr uint64_t LEVEL_SIZES[] = {PAGE, 2 * MiB, 1024 * MiB};
    std::vector<range> out;
    for (const fake_tdx::accept_call& call : fake_tdx::module().accepts)
        if (call.status == fake_tdx::TDX_SUCCESS && call.level < 3)
            out.push_back({call.address, call.address + LEVEL_SIZES[call.level]});
    return coalesced(out);
}

// The merged range of v holding a, or nullptr.
const range* holding(const std::vector<range>& v, uint64_t a)
{
    auto it = std::upper_bound(v.begin(), v.end(), range{a, ~0ull});
    if (it == v.begin() || (--it)->second <= a)
        return nullptr;
    return &*it;
}

// Bit i of the bitmap, read byte-wise so that a bitmap of any byte size is read within its bytes.
bool bit(const efi_unaccepted_memory& t, uint64_t i)
{
    return reinterpret_cast<const uint8_t*>(t.bitmap)[i / 8] >> (i % 8) & 1;
}

uint64_t span(const efi_unaccepted_memory& t) { return t.size * 8 * t.unit_size; }

// An earlier stage's table header: mostly usable, now and then of another version or unit.
void fill_header(FuzzedDataProvider& in, efi_unaccepted_memory& t, uint64_t size)
{
    t.version = in.ConsumeIntegralInRange<int>(0, 15) ? UNACCEPTED_TABLE_VERSION : in.ConsumeIntegral<uint32_t>();
    t.unit_size = in.ConsumeIntegralInRange<int>(0, 15) ? uint32_t(1) << in.ConsumeIntegralInRange<int>(12, 21)
                                                        : in.ConsumeIntegral<uint32_t>();
    const uint64_t unit = t.unit_size ? t.unit_size : 1;
    t.phys_base = in.ConsumeIntegralInRange<int>(0, 15)
                      ? in.ConsumeIntegralInRange<uint64_t>(0, SPACE / 2 / unit) * unit
                      : in.ConsumeIntegral<uint64_t>();
    t.size = size;
}

void uefi_road(FuzzedDataProvider& in)
{
    fake_uefi::reset();
    efi_systab_ptr = fake_uefi::systab();
    stub_log_level = 0;
    unaccepted_table_ptr = nullptr;

    // The pre-exit map: conventional memory and unaccepted ranges.
    const std::vector<range> unaccepted = ranges(in, 10);
    std::vector<uint8_t> storage(sizeof(stub_memory_map) + (unaccepted.size() + 1) * sizeof(EFI_MEMORY_DESCRIPTOR));
    auto* map = reinterpret_cast<stub_memory_map*>(storage.data());
    map->descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
    uint32_t count = 0;
    for (const range& r : unaccepted) {
        EFI_MEMORY_DESCRIPTOR d = {};
        d.Type = in.ConsumeIntegralInRange<int>(0, 7) ? EfiUnacceptedMemoryType : EfiConventionalMemory;
        d.PhysicalStart = r.first;
        d.NumberOfPages = (r.second - r.first) / PAGE;
        std::memcpy(map->descriptors + count++ * sizeof d, &d, sizeof d);
    }
    map->memory_map_size = count * map->descriptor_size;

    // Sometimes an earlier stage's table, of exactly the bytes it declares.
    std::vector<uint8_t> earlier;
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        const uint64_t size = in.ConsumeIntegralInRange<uint64_t>(0, 64);
        earlier.resize(sizeof(efi_unaccepted_memory) + size);
        auto* t = reinterpret_cast<efi_unaccepted_memory*>(earlier.data());
        fill_header(in, *t, size);
        const std::vector<uint8_t> bits = in.ConsumeBytes<uint8_t>(size);
        if (!bits.empty())
            std::memcpy(earlier.data() + sizeof(efi_unaccepted_memory), bits.data(), bits.size());
        fake_uefi::add_table(UNACCEPTED_BITMAP_TABLE_GUID, t);
    }
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
        fake_uefi::fw().script["AllocatePool"].push_back(EFI_OUT_OF_RESOURCES);
    const EFI_STATUS status = efi_setup_unaccepted_table(count, map);
    efi_unaccepted_memory* table = unaccepted_table_ptr;
    if (status != EFI_SUCCESS) {
        FUZZ_CHECK(!table);
        return; // exit_boot ends the boot here
    }
    bool any = false;
    for (uint32_t i = 0; i < count; i++)
        any |= reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors + i * sizeof(EFI_MEMORY_DESCRIPTOR))->Type ==
               EfiUnacceptedMemoryType;
    if (!earlier.empty()) {
        FUZZ_CHECK(table == reinterpret_cast<efi_unaccepted_memory*>(earlier.data()));
    } else if (!any) {
        FUZZ_CHECK(!table);
    } else {
        // A new table covers every unaccepted descriptor, with nothing marked yet.
        FUZZ_CHECK(table && table->unit_size == UNACCEPTED_UNIT_SIZE && table->phys_base % UNACCEPTED_UNIT_SIZE == 0);
        for (uint64_t w = 0; w < (table->size + 7) / 8; w++)
            FUZZ_CHECK(table->bitmap[w] == 0);
    }

    // The final map: the unaccepted ranges of the pre-exit map, some more (memory the firmware
    // handed over since, not always inside the table's span); each recorded once.
    std::vector<range> final_ranges;
    for (uint32_t i = 0; i < count; i++) {
        const auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors + i * sizeof(EFI_MEMORY_DESCRIPTOR));
        if (d->Type == EfiUnacceptedMemoryType)
            final_ranges.push_back({d->PhysicalStart, d->PhysicalStart + d->NumberOfPages * PAGE});
    }
    if (table)
        for (const range& r : ranges(in, 2)) {
            const uint64_t start = (unaccepted.empty() ? 0 : unaccepted.back().second) + r.first;
            const uint64_t end = start + (r.second - r.first);
            if (end <= SPACE && final_ranges.empty() == false)
                final_ranges.push_back({start, end});
        }
    if (!table)
        return; // nothing unaccepted to record (the map had none)
    const uint64_t bits = table->size * 8;
    std::vector<bool> before(bits);
    for (uint64_t i = 0; i < bits; i++)
        before[i] = bit(*table, i);
    const bool usable = unaccepted_table_usable(table);
    FUZZ_CHECK(usable);
    for (const range& r : final_ranges)
        note_unaccepted_range(r.first, r.second);
    FUZZ_CHECK(coco_doubles::seen().fatal_stops == 0);

    const std::vector<range> done = accepted();
    const std::vector<range> recorded = coalesced(final_ranges);
    const uint64_t unit = table->unit_size, base = table->phys_base;
    for (const range& r : done) {
        const range* in_recorded = holding(recorded, r.first);
        FUZZ_CHECK(in_recorded && r.second <= in_recorded->second);
    }
    for (uint64_t i = 0; i < bits; i++) {
        if (!bit(*table, i) || before[i])
            continue;
        const uint64_t lo = base + i * unit, hi = lo + unit;
        const range* in_recorded = holding(recorded, lo);
        FUZZ_CHECK(in_recorded && hi <= in_recorded->second);
    }
    // Every page recorded is accepted or marked: walk each range by accepted runs and units.
    for (const range& r : final_ranges)
        for (uint64_t a = r.first; a < r.second;) {
            if (const range* run = holding(done, a)) {
                a = run->second;
                continue;
            }
            FUZZ_CHECK(a >= base && a - base < span(*table) && bit(*table, (a - base) / unit));
            a = base + ((a - base) / unit + 1) * unit;
        }
}

void legacy_road(FuzzedDataProvider& in)
{
    boot_params& page = *phys_ptr<boot_params>(PARAMS_AT);
    const bool is64 = in.ConsumeBool();
    page.efi_info.efi_loader_signature =
        in.ConsumeIntegralInRange<int>(0, 15) ? (is64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE) : 0;
    page.efi_info.efi_systab = uint32_t(in.ConsumeIntegralInRange<int>(0, 15) ? SYSTAB_AT : 0);
    const uint64_t size = in.ConsumeIntegralInRange<uint64_t>(0, 32);
    // The table's bytes end at the guard page, less up to 7 bytes that keep its start aligned.
    const uint64_t table_at = (TABLE_END - sizeof(efi_unaccepted_memory) - size) & ~7ull;
    const uint64_t slack_at = table_at + sizeof(efi_unaccepted_memory) + size;
    fake_phys::fill(slack_at, 0xc3, TABLE_END - slack_at);
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const uint32_t which = in.ConsumeIntegralInRange<uint32_t>(0, count);
    const uint64_t stride = is64 ? 24 : 20;
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t entry = TABLES_AT + i * stride;
        const EFI_GUID guid = i == which ? UNACCEPTED_BITMAP_TABLE_GUID : EFI_GUID{i, 0, 0, {}};
        fake_phys::write(entry, &guid, sizeof guid);
        fake_phys::write(entry + 16, &table_at, is64 ? 8 : 4);
    }
    if (is64) {
        fake_phys::write(SYSTAB_AT + 0x68, &count, 4);
        fake_phys::write(SYSTAB_AT + 0x70, &TABLES_AT, 8);
    } else {
        fake_phys::write(SYSTAB_AT + 0x40, &count, 4);
        fake_phys::write(SYSTAB_AT + 0x44, &TABLES_AT, 4);
    }
    auto& t = *phys_ptr<efi_unaccepted_memory>(table_at);
    fill_header(in, t, size);
    const std::vector<uint8_t> bitmap = in.ConsumeBytes<uint8_t>(size);
    if (!bitmap.empty())
        fake_phys::write(table_at + sizeof(efi_unaccepted_memory), bitmap.data(), bitmap.size());
    fake_phys::protect(TABLE_END, PAGE);
    active_boot_params = &page;
    unaccepted_table_ptr = nullptr;

    bool found = false;
    if (fake_cpu::runs_to_halt([&] { found = unaccepted_table_locate(); })) {
        FUZZ_CHECK(!unaccepted_table_usable(&t)); // refused: a table nothing could use
        return;
    }
    FUZZ_CHECK(found == (unaccepted_table_ptr != nullptr));
    if (!found)
        return;
    FUZZ_CHECK(unaccepted_table_ptr == &t && unaccepted_table_usable(&t));
    const uint64_t unit = t.unit_size, base = t.phys_base, bits = t.size * 8;
    for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; n--) {
        const uint64_t start = in.ConsumeIntegralInRange<uint64_t>(0, SPACE);
        const uint64_t length = in.ConsumeIntegralInRange<uint64_t>(0, SPACE / 16);
        std::vector<bool> before(bits);
        std::vector<range> expected = accepted();
        const uint64_t end = start + length;
        for (uint64_t i = 0; i < bits; i++) {
            before[i] = bit(t, i);
            const uint64_t lo = base + i * unit, hi = lo + unit;
            if (before[i] && lo < end && hi > start)
                expected.push_back({lo, hi});
        }
        const bool halted = fake_cpu::runs_to_halt([&] { accept_pending_memory(start, length); });
        if (halted)
            return; // a unit beyond the guest's memory: the module refused it
        FUZZ_CHECK(accepted() == coalesced(expected));
        for (uint64_t i = 0; i < bits; i++) {
            const uint64_t lo = base + i * unit, hi = lo + unit;
            const bool overlapped = lo < end && hi > start;
            FUZZ_CHECK(bit(t, i) == (before[i] && !overlapped));
        }
    }
    // Nothing written past the bitmap's bytes.
    for (uint64_t a = slack_at; a < TABLE_END; a++)
        FUZZ_CHECK(*phys_ptr<uint8_t>(a) == 0xc3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    coco_doubles::reset_all();
    fake_tdx::reset();
    fake_tdx::module().memory_end = SPACE;
    fake_cpu::set_cpuid(0x21, 0, {0x7fffffff, 0x65746e49, 0x20202020, 0x5844546c});
    tdx_probe_done = tdx_guest_detected = 0;
    if (in.ConsumeBool())
        uefi_road(in);
    else
        legacy_road(in);
    unaccepted_table_ptr = nullptr;
    active_boot_params = nullptr;
    return 0;
}
