// Fuzz target of the boot-parameter page and of the stub's firmware dealings around it:
// - the scrub of a page whose sentinel is set: the kept fields stay, every other byte is zero;
// - the random slot over a memory map of any descriptors: the buffer lands aligned in one
//   conventional descriptor within the bounds asked for (in mirrored memory when there is some);
// - the exit from boot services with descriptor sizes, counts, map keys that go stale (once, twice,
//   with the map changing) and failing calls: after a successful exit no boot service is called,
//   and the page describes the final map;
// - the LoadFile2 initrd with the firmware's lengths and statuses: an initrd handed on holds the
//   firmware's bytes below the limit, exactly as many as it wrote back (no more than its size query
//   planned), and is measured at that length; a failure leaves no pages behind;
// - the handover entry with a loader's page of any content, the whole stub flow on top of it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor/unpack.h"
#include "efistub/stub.h"
#include "efistub/stub_extern.h"
#include "include/boot_params.h"
#include "include/setup_data.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/uefi/fake_protocols.h"
#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fakes/uefi/stub_start.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

using fake_uefi::ARENA_BASE;
using fake_uefi::ARENA_SIZE;
using fake_uefi::outcome;
using fake_uefi::range;

constexpr uint64_t PAGE = EFI_PAGE_SIZE, MiB = 1ull << 20;

uint64_t entropy = 0;
int64_t unpack_result = 0x1000;

// A descriptor size the firmware may report: mostly 48, any multiple of 8 from 8 to 96.
uint64_t descriptor_size(FuzzedDataProvider& in)
{
    return in.ConsumeIntegralInRange<int>(0, 3) ? 48 : 8 * in.ConsumeIntegralInRange<uint64_t>(1, 12);
}

// Now and then map sizes a buggy firmware answers: a size query over or under the map's size, a
// read reporting more or fewer bytes than it wrote, or the whole room it was given.
void dishonest_sizes(FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange<int>(0, 3))
        return;
    auto& fw = fake_uefi::fw();
    fw.size_query_bias = in.ConsumeIntegralInRange<int64_t>(-64, 64);
    fw.read_size_bias = in.ConsumeIntegralInRange<int64_t>(-64, 64);
    fw.read_reports_room = in.ConsumeBool();
}

// Ranges outside the arena: any type (conventional ones only where nothing is written to them).
void add_ranges(FuzzedDataProvider& in, size_t most, bool conventional_allowed)
{
    uint64_t at = ARENA_BASE + ARENA_SIZE + in.ConsumeIntegralInRange<uint64_t>(0, 64) * MiB;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, most); n > 0; n--) {
        static constexpr uint64_t ATTRIBUTES[] = {0, EFI_MEMORY_MORE_RELIABLE, EFI_MEMORY_HOT_PLUGGABLE, 0xf};
        uint32_t type = in.ConsumeIntegralInRange<uint32_t>(0, 15);
        if (type == EfiConventionalMemory && !conventional_allowed)
            type = EfiReservedMemoryType;
        const uint64_t pages = in.ConsumeBool()
                                   ? in.ConsumeIntegralInRange<uint64_t>(1, 4096)
                                   : in.ConsumeIntegralInRange<uint64_t>(1, 1) << in.ConsumeIntegralInRange<int>(0, 30);
        if (in.ConsumeBool())
            at += in.ConsumeIntegralInRange<uint64_t>(0, 64) * 2 * MiB;
        fake_uefi::add_range({type, at, pages, in.PickValueInArray(ATTRIBUTES)});
        at += pages * PAGE;
    }
}

// The page's fields that survive the scrub, as offset and length.
struct kept {
    size_t start, len;
};
#define KEEP(field) \
    kept { offsetof(boot_params, field), sizeof(boot_params::field) }
const kept KEPT[] = {KEEP(screen_info),
                     KEEP(apm_bios_info),
                     KEEP(tboot_addr),
                     KEEP(ist_info),
                     KEEP(hd0_info),
                     KEEP(hd1_info),
                     KEEP(sys_desc_table),
                     KEEP(olpc_ofw_header),
                     KEEP(efi_info),
                     KEEP(alt_mem_k),
                     KEEP(scratch),
                     KEEP(e820_entries),
                     KEEP(eddbuf_entries),
                     KEEP(edd_mbr_sig_buf_entries),
                     KEEP(edd_mbr_sig_buffer),
                     KEEP(secure_boot),
                     KEEP(hdr),
                     KEEP(e820_table),
                     KEEP(eddbuf),
                     KEEP(cc_blob_address)};
#undef KEEP

void scrub(FuzzedDataProvider& in)
{
    static boot_params page;
    static uint8_t scratch[BOOT_PARAMS_SIZE];
    std::vector<uint8_t> before = in.ConsumeBytes<uint8_t>(BOOT_PARAMS_SIZE);
    before.resize(BOOT_PARAMS_SIZE);
    before[offsetof(boot_params, sentinel)] |= 1;
    std::memcpy(&page, before.data(), BOOT_PARAMS_SIZE);
    std::memset(scratch, 0x5a, sizeof scratch);
    boot_params_scrub(&page, scratch);
    const auto* after = reinterpret_cast<const uint8_t*>(&page);
    for (size_t i = 0; i < BOOT_PARAMS_SIZE; i++) {
        bool keep = false;
        for (const kept& k : KEPT)
            keep |= i >= k.start && i < k.start + k.len;
        FUZZ_CHECK(after[i] == (keep ? before[i] : 0));
    }
}

void random_slot(FuzzedDataProvider& in)
{
    fake_uefi::fw().descriptor_size = descriptor_size(in);
    dishonest_sizes(in);
    if (in.ConsumeBool())
        fake_uefi::set_map({});
    add_ranges(in, 40, true);
    // Now and then memory reported right at the top of the address space.
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        const uint64_t pages = in.ConsumeIntegralInRange<uint64_t>(1, 0x10000);
        fake_uefi::add_range({EfiConventionalMemory, ~0ull - pages * PAGE + 1, pages, 0});
    }
    const std::vector<range> map = fake_uefi::fw().map;
    // The stub asks for the kernel's buffer: never an empty one.
    const uint64_t size = in.ConsumeIntegralInRange<uint64_t>(0, 256) * (in.ConsumeBool() ? MiB : PAGE) +
                          in.ConsumeIntegralInRange<uint64_t>(1, PAGE);
    const uint64_t alignment = uint64_t(1) << in.ConsumeIntegralInRange<int>(0, 30);
    const uint64_t lowest = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>() & ~(PAGE - 1);
    const uint64_t highest = in.ConsumeBool() ? ~0ull : in.ConsumeIntegral<uint64_t>();
    const uint32_t seed = in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
        fake_uefi::fw().script["AllocatePool"].push_back(EFI_OUT_OF_RESOURCES);
    uint64_t address = 0;
    EFI_STATUS status = EFI_ABORTED;
    FUZZ_CHECK(fake_uefi::run([&] {
                   status = efi_alloc_at_random_slot(size, alignment, &address, seed, EfiLoaderData, lowest, highest);
               }) == outcome::returned);
    FUZZ_CHECK(fake_uefi::pool_count(EfiLoaderData) == 0);
    if (fake_uefi::fw().descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        FUZZ_CHECK(status == EFI_LOAD_ERROR);
    if (status != EFI_SUCCESS)
        return;
    const uint64_t a = alignment < PAGE ? PAGE : alignment;
    const uint64_t bytes = (size + PAGE - 1) & ~(PAGE - 1);
    FUZZ_CHECK(address % a == 0 && address >= (lowest ? lowest : a) && address + bytes - 1 <= highest);
    bool mirrored = false, inside = false;
    for (const range& r : map)
        mirrored |= r.type == EfiConventionalMemory && (r.attribute & EFI_MEMORY_MORE_RELIABLE);
    for (const range& r : map)
        if (r.type == EfiConventionalMemory && !(r.attribute & EFI_MEMORY_HOT_PLUGGABLE) && address >= r.start &&
            address + bytes <= r.start + r.pages * PAGE && (r.attribute & EFI_MEMORY_MORE_RELIABLE || !mirrored))
            inside = true;
    // A mirrored slot may be counted only where one fits: then the choice is in mirrored memory.
    FUZZ_CHECK(inside || mirrored);
}

// A map key that goes stale at the first ExitBootServices: the firmware allocates (the map
// changes), or reports a stale key twice.
void exit_path(FuzzedDataProvider& in)
{
    fake_uefi::fw().descriptor_size = descriptor_size(in);
    dishonest_sizes(in);
    add_ranges(in, 300, false);
    auto& fw = fake_uefi::fw();
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        fw.script["ExitBootServices"] = {EFI_INVALID_PARAMETER};
        break;
    case 1:
        fw.script["ExitBootServices"] = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
        break;
    case 2: {
        const int grow = in.ConsumeIntegralInRange<int>(1, 40);
        fw.before_call = [grow, done = false](const std::string& name) mutable {
            if (name != "ExitBootServices" || done)
                return;
            done = true;
            for (int i = 0; i < grow; i++)
                fake_uefi::add_range({EfiReservedMemoryType, 0x1000000000ull + uint64_t(i) * 4 * MiB, 1, 0});
        };
        break;
    }
    case 3: {
        static const char* const CALLS[] = {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable"};
        auto& script = fw.script[in.PickValueInArray(CALLS)];
        script.insert(script.end(), in.ConsumeIntegralInRange<size_t>(0, 3), fake_uefi::PASS_THROUGH);
        script.push_back(in.ConsumeBool() ? EFI_OUT_OF_RESOURCES : EFI_BUFFER_TOO_SMALL);
        break;
    }
    default:
        break;
    }
    boot_params params = {};
    stub_exit_context context = {&params, &params.efi_info};
    EFI_STATUS status = EFI_ABORTED;
    const outcome how = fake_uefi::run([&] { status = exit_boot(nullptr, &context); });
    FUZZ_CHECK(fw.calls_after_exit.empty() || how == outcome::halted);
    if (how == outcome::halted) {
        // The final map outgrew the room set aside for the e820 table: only a map that grew.
        FUZZ_CHECK(fw.exited_boot_services && fw.before_call);
        return;
    }
    FUZZ_CHECK(how == outcome::returned);
    if (status != EFI_SUCCESS) {
        FUZZ_CHECK(!fw.exited_boot_services);
        return;
    }
    FUZZ_CHECK(fw.exited_boot_services);
    auto* map = static_cast<stub_memory_map*>(fake_uefi::table(STUB_MEMMAP_TABLE_GUID));
    FUZZ_CHECK(map);
    const efi_info& info = params.efi_info;
    FUZZ_CHECK(info.efi_memdesc_size == map->descriptor_size && info.efi_memmap_size == map->memory_map_size);
    FUZZ_CHECK((uint64_t(info.efi_memmap_hi) << 32 | info.efi_memmap) == reinterpret_cast<uint64_t>(map->descriptors));
    // The map as it was at the exit, with the size the firmware reported for it.
    const uint64_t written = fw.map.size() * fw.descriptor_size;
    FUZZ_CHECK(map->memory_map_size == (fw.read_reports_room ? map->buffer_size : written) + fw.read_size_bias);
    FUZZ_CHECK(map->memory_map_size <= map->buffer_size && map->memory_map_size >= map->descriptor_size);
    FUZZ_CHECK(params.e820_entries >= 1 && params.e820_entries <= E820_MAX_ENTRIES_ZEROPAGE);
    for (int i = 0; i < params.e820_entries; i++)
        FUZZ_CHECK(params.e820_table[i].type >= E820_TYPE_RAM && params.e820_table[i].type <= E820_TYPE_PMEM);
}

void initrd(FuzzedDataProvider& in)
{
    fake_uefi::load_file2* lf = nullptr;
    std::vector<uint8_t> data;
    if (in.ConsumeIntegralInRange<int>(0, 7)) {
        data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 3 * PAGE));
        lf = fake_uefi::add_initrd_load_file2(data);
        // Failures only: a scripted status replaces the call's work.
        static constexpr EFI_STATUS FAILURES[] = {EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_INVALID_PARAMETER,
                                                  EFI_OUT_OF_RESOURCES};
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
            lf->query_script.push_back(in.PickValueInArray(FAILURES));
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
            lf->load_script.push_back(in.PickValueInArray(FAILURES));
        if (in.ConsumeBool())
            lf->report_length =
                in.ConsumeBool() ? in.ConsumeIntegralInRange<UINTN>(0, data.size()) : in.ConsumeIntegral<UINTN>();
    }
    fake_uefi::tcg2* tpm = in.ConsumeBool() ? fake_uefi::add_tcg2() : nullptr;
    const uint64_t hard = in.ConsumeBool() ? ~0ull : ARENA_BASE + in.ConsumeIntegralInRange<uint64_t>(0, ARENA_SIZE);
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        fake_uefi::fw().script["AllocatePages"].push_back(EFI_OUT_OF_RESOURCES);
    ravex_efi_initrd* out = nullptr;
    EFI_STATUS status = EFI_ABORTED;
    FUZZ_CHECK(fake_uefi::run([&] { status = efi_load_initrd_image(nullptr, hard, hard, &out); }) == outcome::returned);
    FUZZ_CHECK(fake_uefi::fw().bad_frees.empty());
    auto* table = static_cast<ravex_efi_initrd*>(fake_uefi::table(RAVEX_EFI_INITRD_MEDIA_GUID));
    if (status != EFI_SUCCESS || !out) {
        FUZZ_CHECK(!table && fake_uefi::page_allocations(EfiLoaderData) == 0);
        return;
    }
    // The size query answered data.size(); the load's written-back length counts up to that.
    FUZZ_CHECK(lf && table == out);
    const uint64_t expected = lf->report_length < data.size() ? lf->report_length : data.size();
    FUZZ_CHECK(out->size == expected);
    FUZZ_CHECK(out->size == 0 || out->base + out->size - 1 <= hard);
    FUZZ_CHECK(out->size == 0 || std::memcmp(reinterpret_cast<const void*>(out->base), data.data(), out->size) == 0);
    // What is measured into PCR 9 is exactly what is handed on; empty data is not measured.
    if (tpm) {
        FUZZ_CHECK(tpm->events.size() == (out->size ? 1u : 0u));
        FUZZ_CHECK(out->size == 0 ||
                   (tpm->events[0].data_address == out->base && tpm->events[0].data_size == out->size));
    }
}

// The loader's page: its own header fields, a command line (or none) and a short setup_data chain.
void handover(FuzzedDataProvider& in)
{
    static boot_params params;
    std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, BOOT_PARAMS_SIZE));
    raw.resize(BOOT_PARAMS_SIZE);
    std::memcpy(&params, raw.data(), BOOT_PARAMS_SIZE);
    static std::string cmdline;
    cmdline = in.ConsumeRandomLengthString(200);
    if (in.ConsumeBool()) {
        params.hdr.cmd_line_ptr = uint32_t(reinterpret_cast<uint64_t>(cmdline.c_str()));
        params.ext_cmd_line_ptr = uint32_t(reinterpret_cast<uint64_t>(cmdline.c_str()) >> 32);
    } else {
        params.hdr.cmd_line_ptr = params.ext_cmd_line_ptr = 0;
    }
    static setup_data node;
    node = {0, in.ConsumeIntegralInRange<uint32_t>(0, 12), 0};
    params.hdr.setup_data = in.ConsumeBool() ? reinterpret_cast<uint64_t>(&node) : 0;
    const boot_params loaded = params;
    fake_uefi::fw().descriptor_size = descriptor_size(in);
    add_ranges(in, 40, false);
    std::vector<uint8_t> data;
    if (in.ConsumeBool()) {
        data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2 * PAGE));
        (void)fake_uefi::add_initrd_load_file2(data);
    }
    if (in.ConsumeBool())
        fake_uefi::fw().script["ExitBootServices"] = {EFI_INVALID_PARAMETER};
    entropy = in.ConsumeIntegral<uint64_t>();
    EFI_HANDLE image = fake_uefi::add_handle();
    const outcome how = fake_uefi::run([&] { efi_handover_protocol_entry(image, fake_uefi::systab(), &params); });
    auto& fw = fake_uefi::fw();
    FUZZ_CHECK(fw.bad_frees.empty());
    if (how != outcome::entered_kernel) {
        FUZZ_CHECK(how == outcome::exited && !fw.exited_boot_services);
        return;
    }
    FUZZ_CHECK(fw.exited_boot_services && fw.calls_after_exit.empty() && fw.kernel_params == &params);
    FUZZ_CHECK(params.hdr.cmd_line_ptr == loaded.hdr.cmd_line_ptr &&
               params.ext_cmd_line_ptr == loaded.ext_cmd_line_ptr);
    FUZZ_CHECK(params.e820_entries >= 1 && params.e820_entries <= E820_MAX_ENTRIES_ZEROPAGE);
    auto* rd = static_cast<ravex_efi_initrd*>(fake_uefi::table(RAVEX_EFI_INITRD_MEDIA_GUID));
    if (rd && rd->size) { // an empty one leaves what the loader put there
        FUZZ_CHECK((uint64_t(params.ext_ramdisk_image) << 32 | params.hdr.ramdisk_image) == rd->base);
        FUZZ_CHECK((uint64_t(params.ext_ramdisk_size) << 32 | params.hdr.ramdisk_size) == rd->size);
        FUZZ_CHECK(rd->size == data.size() &&
                   std::memcmp(reinterpret_cast<const void*>(rd->base), data.data(), rd->size) == 0);
    }
}

} // namespace

int64_t unpack_kernel_image(uint8_t*, uint64_t, decompress_error_callback) { return unpack_result; }
uint64_t kaslr_entropy() { return entropy; }
// lib's memory routines report misuse through the console, which this target does not link.
__attribute__((weak)) void boot_warn(const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    stub_start_of_boot();
    stub_log_level = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        scrub(in);
        break;
    case 1:
        random_slot(in);
        break;
    case 2:
        exit_path(in);
        break;
    case 3:
        initrd(in);
        break;
    default:
        handover(in);
        break;
    }
    return 0;
}
