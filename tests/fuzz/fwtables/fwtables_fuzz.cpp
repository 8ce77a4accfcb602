// Fuzz target of the decompressor's readers of firmware and loader tables: the RSDP search (EBDA,
// BIOS area, EFI configuration tables), the RSDT/XSDT and SRAT walk, the setup_data walker and the
// KASLR placement over the e820 table or the EFI memory map. Every table lies in the physical
// arena and ends right before an inaccessible page, with the length or count it declares equal to
// the bytes placed; pointers between tables are picked from the tables' own addresses, so a read
// outside a table is a fault of the reader.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor/acpi.h"
#include "decompressor/efi_config_tables.h"
#include "decompressor/kaslr.h"
#include "decompressor/setup_data_walk.h"
#include "include/boot_params.h"
#include "include/setup_data.h"
#include "lib/boot_heap.h"
#include "lib/cpu_features.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fuzz/common/fuzz_check.h"

// The host double of the image's C-bit query (assembly in the image): not an SEV guest.
extern "C" uint32_t sev_query_cbit() { return 0; }

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t PAGE_AT = 0x90000;
constexpr uint64_t CMDLINE_AT = 0x98000;
constexpr uint64_t EBDA_AT = 0x9fc00;
constexpr uint64_t BIOS_AREA = 0xe0000;
// Each table ends at the guard page above it; region i is [REGION + 2 i pages, + 1 page).
constexpr uint64_t REGION = 0x800000;
enum region : uint64_t { RSDT, XSDT, SRAT, SYSTAB, CONFIG, MEMMAP, NODES };
constexpr int NODE_COUNT = 4;
constexpr int REGION_COUNT = NODES + NODE_COUNT;

uint64_t region_end(uint64_t i) { return REGION + (2 * i + 1) * PAGE; }

void put(uint64_t phys, const void* data, size_t len) { fake_phys::write(phys, data, len); }
template <typename T> void put(uint64_t phys, T value) { fake_phys::write(phys, &value, sizeof value); }

// Bytes from the input, always exactly n of them (zeros once it runs out).
std::vector<uint8_t> bytes(FuzzedDataProvider& in, size_t n)
{
    std::vector<uint8_t> v = in.ConsumeBytes<uint8_t>(n);
    v.resize(n);
    return v;
}

// Places len input bytes so they end at region i's guard page; returns their address.
uint64_t place(FuzzedDataProvider& in, uint64_t i, size_t len)
{
    const uint64_t at = region_end(i) - len;
    const std::vector<uint8_t> v = bytes(in, len);
    if (len)
        put(at, v.data(), len);
    return at;
}

std::string to_hex(uint64_t v)
{
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

uint8_t sum(uint64_t at, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = uint8_t(s + phys_ptr<uint8_t>(at)[i]);
    return s;
}

struct layout {
    uint64_t rsdp = 0, rsdt = 0, xsdt = 0, srat = 0, systab = 0, config = 0, memmap = 0;
    uint64_t nodes[NODE_COUNT] = {};
};

// Pointers a reader follows are picked from the tables that fit there, or 0; a table
// entry may also name a table of another kind (its signature then does not match).
template <size_t N> uint64_t pick(FuzzedDataProvider& in, const uint64_t (&choices)[N])
{
    return choices[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

void acpi_header(uint64_t at, const char* signature, uint32_t length, FuzzedDataProvider& in)
{
    put(at, signature, 4);
    put<uint32_t>(at + 4, length);
    if (in.ConsumeBool())
        put<uint8_t>(at + 9, uint8_t(phys_ptr<uint8_t>(at)[9] - sum(at, length)));
}

void build_acpi(FuzzedDataProvider& in, layout& l)
{
    // SRAT: header, 12 reserved bytes, then subtables, all from the input.
    const uint32_t srat_len = in.ConsumeIntegralInRange<uint32_t>(36, 1024);
    l.srat = place(in, SRAT, srat_len);
    acpi_header(l.srat, "SRAT", srat_len, in);

    // Both roots (the walk picks one by the RSDP's revision and acpi=rsdt): 4- and 8-byte entries.
    for (const uint32_t entry : {4u, 8u}) {
        const uint32_t entries = in.ConsumeIntegralInRange<uint32_t>(0, 8);
        const uint32_t root_len = 36 + entries * entry + in.ConsumeIntegralInRange<uint32_t>(0, entry - 1);
        const uint64_t root = place(in, entry == 4 ? RSDT : XSDT, root_len);
        (entry == 4 ? l.rsdt : l.xsdt) = root;
        for (uint32_t i = 0; i < entries; i++) {
            const uint64_t table = pick(in, {0, l.srat, l.srat, l.rsdt, l.rsdp});
            put(root + 36 + i * entry, &table, entry);
        }
        acpi_header(root, entry == 4 ? "RSDT" : "XSDT", root_len, in);
    }

    // The RSDP at a 16-byte boundary of the EBDA window or the BIOS area.
    const bool in_ebda = in.ConsumeBool();
    l.rsdp = in_ebda ? EBDA_AT + 16 * in.ConsumeIntegralInRange<uint64_t>(0, 0x3f)
                     : BIOS_AREA + 16 * in.ConsumeIntegralInRange<uint64_t>(0, 0x1fff);
    std::vector<uint8_t> rsdp = bytes(in, 36);
    if (in.ConsumeBool())
        std::memcpy(rsdp.data(), "RSD PTR ", 8);
    put(l.rsdp, rsdp.data(), rsdp.size());
    put<uint32_t>(l.rsdp + 16, uint32_t(in.ConsumeIntegralInRange<int>(0, 3) ? l.rsdt : 0));
    put<uint64_t>(l.rsdp + 24, in.ConsumeIntegralInRange<int>(0, 3) ? l.xsdt : 0);
    if (in.ConsumeBool())
        put<uint8_t>(l.rsdp + 8, uint8_t(rsdp[8] - sum(l.rsdp, 20)));
    if (in.ConsumeBool())
        put<uint8_t>(l.rsdp + 32, uint8_t(phys_ptr<uint8_t>(l.rsdp)[32] - sum(l.rsdp, 36)));
    if (in_ebda || in.ConsumeBool())
        put<uint16_t>(0x40e, uint16_t(EBDA_AT >> 4));
}

void build_efi(FuzzedDataProvider& in, boot_params& page, layout& l)
{
    const bool efi64 = in.ConsumeBool();
    const uint32_t stride = efi64 ? 24 : 20;
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 16);
    l.config = place(in, CONFIG, count * stride);
    const uint64_t guids[][2] = {{0x11d3e4f18868e871ull, 0x81883cc7800022bcull},
                                 {0x11d32d88eb9d2d30ull, 0x4dc13f279000169aull}};
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = l.config + i * stride;
        if (in.ConsumeBool())
            put(at, guids[in.ConsumeIntegralInRange<int>(0, 1)], 16);
        const uint64_t table = in.ConsumeBool() ? l.rsdp : in.ConsumeIntegral<uint64_t>(); // not followed
        put(at + 16, &table, efi64 ? 8 : 4);
    }
    l.systab = place(in, SYSTAB, 0x78);
    if (efi64) {
        put<uint32_t>(l.systab + 0x68, count);
        put<uint64_t>(l.systab + 0x70, l.config);
    } else {
        put<uint32_t>(l.systab + 0x40, count);
        put<uint32_t>(l.systab + 0x44, uint32_t(l.config));
    }
    std::memcpy(&page.efi_info.efi_loader_signature, efi64 ? "EL64" : "EL32", 4);
    page.efi_info.efi_systab = uint32_t(in.ConsumeIntegralInRange<int>(0, 7) ? l.systab : 0);
    // The memory map: a descriptor size (the reader needs 40 bytes of each), whole descriptors.
    const uint32_t desc = in.ConsumeIntegralInRange<uint32_t>(0, 64);
    const uint32_t descs = in.ConsumeIntegralInRange<uint32_t>(0, 24);
    const uint32_t map_size = desc * descs + (desc ? in.ConsumeIntegralInRange<uint32_t>(0, desc - 1) : 0);
    l.memmap = place(in, MEMMAP, map_size);
    page.efi_info.efi_memdesc_size = desc;
    page.efi_info.efi_memmap = uint32_t(l.memmap);
    page.efi_info.efi_memmap_size = map_size;
}

void build_e820(FuzzedDataProvider& in, boot_params& page)
{
    page.e820_entries = in.ConsumeIntegralInRange<uint8_t>(0, in.ConsumeBool() ? 255 : 8);
    const size_t n = std::min<size_t>(page.e820_entries, E820_MAX_ENTRIES_ZEROPAGE);
    for (size_t i = 0; i < n; i++) {
        boot_e820_entry& e = page.e820_table[i];
        e.addr = in.ConsumeIntegral<uint64_t>() & (in.ConsumeBool() ? ~0ull : 0xffffffff000ull);
        e.size = in.ConsumeIntegral<uint64_t>() & (in.ConsumeBool() ? ~0ull : 0x3ffffffff000ull);
        e.type = in.ConsumeBool() ? E820_TYPE_RAM : in.ConsumeIntegral<uint32_t>();
    }
}

// setup_data nodes, each ending at its guard page with the length it declares (or one far too
// long to be believed); the chain's links are other nodes, 0, or addresses past the limit.
uint64_t build_setup_data(FuzzedDataProvider& in, layout& l)
{
    const uint32_t types[] = {SETUP_E820_EXT, SETUP_EFI, SETUP_INDIRECT, SETUP_RNG_SEED, SETUP_CC_BLOB};
    uint32_t lens[NODE_COUNT];
    for (int i = 0; i < NODE_COUNT; i++) {
        lens[i] = in.ConsumeIntegralInRange<uint32_t>(0, 200);
        l.nodes[i] = region_end(NODES + i) - 16 - lens[i];
    }
    for (int i = 0; i < NODE_COUNT; i++) {
        const uint64_t at = place(in, NODES + i, 16 + lens[i]);
        put<uint64_t>(
            at, pick(in, {0, l.nodes[0], l.nodes[1], l.nodes[2], l.nodes[3], setup_data_phys_limit - 8, ~0ull - 8}));
        const uint32_t type =
            in.ConsumeBool() ? types[in.ConsumeIntegralInRange<size_t>(0, 4)] : in.ConsumeIntegral<uint32_t>();
        put<uint32_t>(at + 8, type);
        put<uint32_t>(at + 12, in.ConsumeIntegralInRange<int>(0, 15) ? lens[i] : setup_data_max_len + 1);
        if (type == SETUP_EFI && lens[i] >= 24)
            put<uint64_t>(at + 32, in.ConsumeIntegralInRange<int>(0, 3) ? l.config : 0);
    }
    return in.ConsumeIntegralInRange<int>(0, 7) ? l.nodes[in.ConsumeIntegralInRange<int>(0, NODE_COUNT - 1)] : 0;
}

void check_setup_data(uint64_t head)
{
    setup_data_walk walk;
    setup_data_view node;
    setup_data_walk_begin(walk, head, false);
    int visited = 0;
    while (setup_data_walk_next(walk, node)) {
        FUZZ_CHECK(node.addr + 16 + node.len <= setup_data_phys_limit);
        FUZZ_CHECK(node.len <= setup_data_max_len);
        setup_indirect_view indirect;
        (void)setup_data_indirect(node, indirect);
        FUZZ_CHECK(++visited <= 3 * NODE_COUNT + 2);
    }
}

// A descriptor field at any alignment (the map's stride is the firmware's).
template <typename T> T get(uint64_t at)
{
    T value;
    std::memcpy(&value, phys_ptr<uint8_t>(at), sizeof value);
    return value;
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
    return a_size && b_size && a < b + b_size && b < a + a_size;
}

// The chosen place lies in memory the tables call usable and clear of what the placement avoids.
void check_placement(const boot_params& page, bool efi, uint64_t output, uint64_t size)
{
    bool usable = false;
    if (efi) {
        // Conventional memory (7) and unaccepted memory (15, accepted before the unpack) are usable;
        // once any descriptor is marked more reliable, only such descriptors are.
        const uint32_t desc = page.efi_info.efi_memdesc_size;
        const uint32_t count = desc >= 40 ? page.efi_info.efi_memmap_size / desc : 0;
        constexpr uint64_t more_reliable = 0x10000;
        bool mirrored = false;
        for (uint32_t i = 0; i < count; i++)
            mirrored |= (get<uint64_t>(page.efi_info.efi_memmap + uint64_t(i) * desc + 32) & more_reliable) != 0;
        for (uint32_t i = 0; i < count; i++) {
            const uint64_t at = page.efi_info.efi_memmap + uint64_t(i) * desc;
            const uint64_t start = get<uint64_t>(at + 8), pages = get<uint64_t>(at + 24);
            const uint64_t end = pages > (~0ull - start) >> 12 ? ~0ull : start + (pages << 12);
            const uint32_t type = get<uint32_t>(at);
            const bool ram = type == 7 || type == 15;
            const bool reliable = !mirrored || (get<uint64_t>(at + 32) & more_reliable);
            usable |= ram && reliable && output >= start && output + size <= end;
        }
    } else {
        for (uint32_t i = 0; i < page.e820_entries && i < E820_MAX_ENTRIES_ZEROPAGE; i++) {
            const boot_e820_entry& e = page.e820_table[i];
            const uint64_t end = e.size > ~0ull - e.addr ? ~0ull : e.addr + e.size;
            usable |= e.type == E820_TYPE_RAM && output >= e.addr && output + size <= end;
        }
    }
    FUZZ_CHECK(usable);
    FUZZ_CHECK(output % slot_alignment == 0);
    for (const phys_range& avoid : placement.avoid)
        FUZZ_CHECK(!overlaps(output, size, avoid.start, avoid.size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool guarded = [] {
        for (int i = 0; i < REGION_COUNT; i++)
            fake_phys::protect(region_end(i), PAGE);
        return true;
    }();
    (void)guarded;
    FuzzedDataProvider in(data, size);
    // Fresh low memory and regions (the guard pages stay).
    fake_phys::fill(0, 0, 0x100000);
    for (int i = 0; i < REGION_COUNT; i++)
        fake_phys::fill(region_end(i) - PAGE, 0, PAGE);
    fake_cpu::reset();
    fake_ports::install();
    boot_heap_start = boot_heap_end = boot_heap_next = nullptr;
    boot_heap_live = 0;
    boot_heap_init();
    placement = {};

    boot_params& page = *phys_ptr<boot_params>(PAGE_AT);
    active_boot_params = &page;
    layout l;
    build_acpi(in, l);
    const bool efi = in.ConsumeBool();
    if (efi)
        build_efi(in, page, l);
    else
        build_e820(in, page);
    page.hdr.setup_data = build_setup_data(in, l);
    page.hdr.ramdisk_image = in.ConsumeIntegral<uint32_t>();
    page.hdr.ramdisk_size = in.ConsumeIntegral<uint32_t>();
    page.hdr.init_size = in.ConsumeIntegralInRange<uint32_t>(0x1000, 0x4000000);
    if (in.ConsumeBool())
        page.acpi_rsdp_addr = l.rsdp;
    // The command line, with acpi_rsdp= (an address the SRAT walk follows) only as one of the tables.
    std::string line = in.ConsumeRandomLengthString(512);
    for (size_t at; (at = line.find("acpi_rsdp")) != std::string::npos;)
        line[at] = 'A';
    if (in.ConsumeBool())
        line += " acpi_rsdp=" + (in.ConsumeBool() ? std::to_string(l.rsdp) : "0x" + to_hex(l.rsdp));
    put(CMDLINE_AT, line.c_str(), line.size() + 1);
    page.hdr.cmd_line_ptr = uint32_t(CMDLINE_AT);
    const uint64_t output_size = in.ConsumeIntegralInRange<uint64_t>(0x100000, 0x8000000);
    // A processor with a time-stamp counter (the timer fallback polls a timer this arena lacks).
    fake_cpu::load_model("qemu64");
    if (in.ConsumeBool())
        fake_cpu::set_cpuid_bit(1, 0, 'c', 30, true); // RDRAND
    cpu_feature_words = {};
    cpu_feature_words_probed = 0;
    fake_cpu::cpu().rdrand_unscripted_succeeds = true;
    const std::vector<uint8_t> seed = bytes(in, 8);
    std::memcpy(&fake_cpu::cpu().tsc, seed.data(), 8);

    check_setup_data(page.hdr.setup_data);
    uint64_t rsdp = 0;
    (void)fake_cpu::runs_to_halt([&] { rsdp = acpi_locate_rsdp(); });
    if (rsdp && !page.acpi_rsdp_addr && !efi)
        FUZZ_CHECK(rsdp % 16 == 0 && (rsdp == l.rsdp || rsdp < 0x100000));
    int32_t fixed = 0;
    if (!fake_cpu::runs_to_halt([&] { fixed = acpi_srat_fixed_ranges(); }))
        FUZZ_CHECK(fixed >= 0 && fixed <= 1024 / 24);

    placement = {};
    uint64_t output = 0x1000000, virt = 0;
    const bool halted = fake_cpu::runs_to_halt([&] { pick_kernel_location(0x100000, output, output_size, virt); });
    if (!halted && output != 0x1000000)
        check_placement(page, efi, output, output_size);
    if (!halted)
        FUZZ_CHECK(virt % slot_alignment == 0);
    active_boot_params = nullptr;
    fake_ports::uninstall();
    return 0;
}
