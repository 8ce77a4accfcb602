// Dishonest memory-map answers against every walker of the map: sizes over- and under-reported,
// strides of 40, 48 and 64 bytes. Each walker reads whole descriptors inside the size the firmware
// reported and never past the pool (AddressSanitizer watches the reads), and a map that is larger
// than its buffer or holds no whole descriptor is refused where it is fetched.
#include <cstdio>
#include <functional>

#include "efistub/unaccepted_table.h"
#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::fw;
using fake_uefi::outcome;
using fake_uefi::range;

constexpr uint64_t MiB = 0x100000;
// A read that reports less than one whole descriptor, whatever the map.
constexpr int64_t UNDER_ONE_DESCRIPTOR = INT64_MIN;

// One way for the firmware to misreport the map. The biases are in bytes: query_bias changes the
// size query, read_bias the size given by the read. With reports_room the read starts from the
// size of the buffer instead of that of the descriptors.
struct answer {
    const char* what;
    uint64_t stride;
    int64_t query_bias, read_bias;
    bool reports_room;
    EFI_STATUS refused; // EFI_SUCCESS: the answer can be walked
};

// A short size query is still harmless because the fetch adds room for 32 more descriptors.
// Answers are refused only when the read reports more than the buffer or less than one stride.
const answer answers[] = {
    {"honest", 48, 0, 0, false, EFI_SUCCESS},
    {"size query a byte over, the whole buffer reported", 48, 1, 0, true, EFI_SUCCESS},
    {"stride 40, size query a byte over, the whole buffer reported", 40, 1, 0, true, EFI_SUCCESS},
    {"stride 64, size query a byte over, the whole buffer reported", 64, 1, 0, true, EFI_SUCCESS},
    {"size query a descriptor short", 48, -48, 0, false, EFI_SUCCESS},
    {"read a byte short of its descriptors", 48, 0, -1, false, EFI_SUCCESS},
    {"stride 64, read a descriptor short", 64, 0, -64, false, EFI_SUCCESS},
    {"stride 40, read a byte over its descriptors", 40, 0, 1, false, EFI_SUCCESS},
    {"read a byte past the buffer", 48, 0, 1, true, EFI_LOAD_ERROR},
    {"stride 64, read far past the buffer", 64, 0, 4096, true, EFI_LOAD_ERROR},
    {"read less than one descriptor", 48, 0, UNDER_ONE_DESCRIPTOR, false, EFI_LOAD_ERROR},
};

// Results are turned into text so that walkers with quite different outcomes can share one
// comparison.
std::string failed(EFI_STATUS status)
{
    char text[48];
    std::snprintf(text, sizeof text, "failed %#llx", static_cast<unsigned long long>(status));
    return text;
}

std::string hex(const char* what, uint64_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s %#llx", what, static_cast<unsigned long long>(value));
    return text;
}

// n descriptors of two types that alternate, touching but never merging.
std::vector<range> touching(size_t n)
{
    // Descriptor i covers the single page at 0x100000000 + i * 0x1000, so the address of the last
    // converted entry shows how far a walker got.
    std::vector<range> m;
    for (size_t i = 0; i < n; i++)
        m.push_back({i % 2 ? EfiRuntimeServicesData : EfiACPIMemoryNVS, 0x100000000ull + i * 0x1000, 1, 0});
    return m;
}

// run acts on the firmware state the test has prepared and describes the outcome; expect must
// produce exactly the same wording from the counts alone.
struct walker {
    const char* name;
    std::vector<range> map;
    std::function<std::string()> run;
    // What the walker makes of the first `seen` whole descriptors of the answer (those past the
    // map's `real` ones hold the pool's fill, a type no walker uses).
    std::function<std::string(uint32_t seen, uint32_t real)> expect;
};

boot_params params;

// Runs the whole exit from boot services. An empty string means success, and the caller may then
// read params and unaccepted_table_ptr.
std::string leave()
{
    // Both are globals and are cleared first, so results of an earlier combination cannot pass for
    // those of this one.
    params = {};
    unaccepted_table_ptr = nullptr;
    stub_exit_context context = {&params, &params.efi_info};
    // Starts as a failure, so a run that never stores a status is not taken for success.
    EFI_STATUS status = EFI_ABORTED;
    if (fake_uefi::run([&] { status = exit_boot(nullptr, &context); }) != outcome::returned)
        return "halted";
    // The suffix keeps a late failure from matching the expected text of a refused map, which has
    // none: the refusal has to come while boot services are still there.
    if (status != EFI_SUCCESS)
        return failed(status) + (fw().exited_boot_services ? " after the exit" : "");
    return "";
}

std::string e820_table()
{
    const std::string status = leave();
    if (!status.empty())
        return status;
    return std::to_string(params.e820_entries) +
           hex(" entries, last at", params.e820_table[params.e820_entries - 1].addr);
}

std::string e820_expected(uint32_t seen, uint32_t real)
{
    // Descriptors past the real ones add no entry, so the smaller count holds. With 97 of 98 seen,
    // the last entry is at 0x100000000 + 96 * 0x1000 = 0x100060000.
    const uint32_t entries = seen < real ? seen : real;
    return std::to_string(entries) + hex(" entries, last at", 0x100000000ull + (entries - 1) * 0x1000);
}

const walker walkers[] = {
    {"random slot",
     {{EfiReservedMemoryType, 0x1000, 1, 0}, {EfiConventionalMemory, 0x100000000, 64 * MiB / 4096, 0}},
     [] {
         // 64 MiB of free memory hold a 56 MiB buffer at just one 16 MiB step, so seed 0 has a
         // single possible answer. That region is the last descriptor; if the answer cuts it off,
         // only reserved memory is left.
         uint64_t address = 0;
         EFI_STATUS status = efi_alloc_at_random_slot(56 * MiB, 16 * MiB, &address, 0, EfiLoaderCode, 16 * MiB, ~0ull);
         return status == EFI_SUCCESS ? hex("slot", address) : failed(status);
     },
     [](uint32_t seen, uint32_t real) {
         return seen >= real ? hex("slot", 0x100000000) : failed(EFI_OUT_OF_RESOURCES);
     }},
    {"descriptor count", touching(98),
     [] {
         const std::string status = leave();
         if (!status.empty())
             return status;
         // The extension is the one loader-data pool left after the exit.
         for (const auto& p : fw().pools)
             if (p.second.type == EfiLoaderData)
                 return "extension of " + std::to_string(p.second.size) + " bytes";
         return std::string("no extension");
     },
     [](uint32_t seen, uint32_t) {
         // This walker counts descriptors without regard to type, so the pool's fill counts too.
         // 98 seen give 16 + 20 * 2 = 56 bytes; a full buffer at stride 48 with one extra byte
         // holds 98 + 32 = 130 and gives 696.
         return seen > 96 ? "extension of " + std::to_string(16 + 20 * (seen - 96)) + " bytes" : "no extension";
     }},
    {"unaccepted table",
     {{EfiConventionalMemory, 0x100000000, 16, 0}, {EfiUnacceptedMemoryType, 0x200000000, 512, 0}},
     [] {
         const std::string status = leave();
         if (!status.empty())
             return status;
         // The unaccepted region is the second descriptor, so an answer that ends before it leaves
         // the pointer null, and that is the expected result.
         if (!unaccepted_table_ptr)
             return std::string("no table");
         return hex("table from", unaccepted_table_ptr->phys_base) + hex(" of", unaccepted_table_ptr->size);
     },
     [](uint32_t seen, uint32_t real) {
         return seen >= real ? hex("table from", 0x200000000) + hex(" of", 1) : std::string("no table");
     }},
    {"e820 conversion", touching(98), e820_table, e820_expected},
    {"e820 conversion after a stale map key", touching(98),
     [] {
         // The first exit attempt is turned down as if the map had changed, so the conversion is
         // checked on the path that has to try again. Table and expectation are those of the plain
         // case.
         fw().script["ExitBootServices"] = {EFI_INVALID_PARAMETER};
         return e820_table();
     },
     e820_expected},
};

class MemoryMapAnswers : public StubTest {};

TEST_F(MemoryMapAnswers, EveryWalkerReadsWholeDescriptorsInsideTheAnswer)
{
    for (const walker& w : walkers) {
        for (const answer& a : answers) {
            // Has to come before the map and the biases are set, as it resets the fake firmware.
            SetUp();
            fake_uefi::set_map(w.map);
            const int64_t needed = static_cast<int64_t>(w.map.size() * a.stride);
            fw().descriptor_size = a.stride;
            fw().size_query_bias = a.query_bias;
            // Chosen so that the reported size is one byte under the stride: for two descriptors
            // of 48 bytes, 47 - 96 = -49, and 96 - 49 = 47.
            fw().read_size_bias = a.read_bias == UNDER_ONE_DESCRIPTOR ? int64_t(a.stride) - 1 - needed : a.read_bias;
            fw().read_reports_room = a.reports_room;
            // The buffer the fetch is expected to allocate: the queried size, bias included, plus
            // 32 descriptors of the reported stride.
            const uint64_t room = needed + a.query_bias + 32 * a.stride;
            // A negative bias is converted to unsigned here; the sum wraps around and still gives
            // the right size.
            const uint64_t reported = (a.reports_room ? room : needed) + fw().read_size_bias;
            // Rounds down to whole descriptors: 98 * 48 - 1 = 4703 bytes hold 97.
            const auto seen = static_cast<uint32_t>(reported / a.stride);
            // A refused answer never reaches expect, which matters when seen is 0, since
            // e820_expected subtracts one from its count.
            const std::string expected =
                a.refused != EFI_SUCCESS ? failed(a.refused) : w.expect(seen, static_cast<uint32_t>(w.map.size()));
            EXPECT_EQ(w.run(), expected) << w.name << ": " << a.what;
            // Boot services may not be called once they have been exited, whichever way the walk
            // ended.
            EXPECT_TRUE(fw().calls_after_exit.empty()) << w.name << ": " << a.what;
        }
    }
}

TEST_F(MemoryMapAnswers, MapOfNoDescriptorsIsRefused)
{
    // With install set, the map is also published as a configuration table, so the refusal has to
    // leave neither a pool nor a table entry behind.
    for (bool install : {false, true}) {
        SetUp();
        fake_uefi::set_map({});
        stub_memory_map* map = nullptr;
        EXPECT_EQ(efi_fetch_memory_map(&map, install), EFI_LOAD_ERROR) << install;
        EXPECT_TRUE(fw().pools.empty()) << install;
        EXPECT_EQ(fake_uefi::table(STUB_MEMMAP_TABLE_GUID), nullptr) << install;
    }
}

} // namespace
