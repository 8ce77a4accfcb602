// Fuzz target of the unpack routine: a gzip member through unpack_kernel_image (with the build
// constants and payload symbol it reads), or an inflated image through the stages after the inflate
// directly, so mutations reach the program headers and relocation lists unchanged. Every failure is
// reported through the callback; a halt (the CPU fake's, which jumps back here) is a finding.
//
// Input: a 16-byte header (mode: bit 0 set = inflated image; the displacement in 2 MiB steps,
// signed; the decompressed length for a gzip member; kernel_bss_offset; the kernel's memory size),
// then the member or the image.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decompressor/unpack.h"
#include "lib/boot_heap.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fuzz/common/fuzz_check.h"

extern "C" {
uint64_t compressed_payload_length, decompressed_image_length, kernel_memory_size, kernel_text_size,
    default_load_address, kernel_bss_offset;
uint8_t payload_begin[1 << 20];
}

namespace {

constexpr uint64_t MAX_IMAGE = 4 << 20;
constexpr uint64_t MAX_OUTPUT = 16 << 20;
constexpr uint64_t ALIGN_2M = 0x200000;

struct fuzz_header {
    uint8_t mode;
    int8_t displacement;
    uint16_t unused;
    uint32_t image_length, bss_offset, memory_size;
};
static_assert(sizeof(fuzz_header) == 16);

int reports;
void count_report(const char*) { reports++; }

// The output buffer: MAX_OUTPUT bytes, of which only the reserved size is addressable, cleared for
// every input so that no run depends on what an earlier input left there.
uint8_t* output_buffer(uint64_t reserved)
{
    static uint8_t* buffer = static_cast<uint8_t*>(aligned_alloc(ALIGN_2M, MAX_OUTPUT));
    ASAN_UNPOISON_MEMORY_REGION(buffer, MAX_OUTPUT);
    std::memset(buffer, 0, reserved);
    ASAN_POISON_MEMORY_REGION(buffer + reserved, MAX_OUTPUT - reserved);
    return buffer;
}

void reset_state()
{
    boot_heap_start = boot_heap_end = boot_heap_next = nullptr;
    boot_heap_live = 0;
    reports = 0;
    fake_cpu::reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_header h;
    if (size < sizeof h)
        return 0;
    std::memcpy(&h, data, sizeof h);
    const uint8_t* body = data + sizeof h;
    const uint64_t body_size = size - sizeof h;
    const bool image_mode = h.mode & 1;
    if (body_size > (image_mode ? MAX_IMAGE : sizeof payload_begin))
        return 0;

    // Constants as the builder makes them: a known length, memory at least that long, the highest
    // relocated field's 8 bytes inside the reserved buffer; the code spans the kernel's memory.
    const uint64_t length = image_mode ? body_size : 1 + h.image_length % MAX_IMAGE;
    if (!length)
        return 0;
    const uint64_t memory = std::max<uint64_t>(length, h.memory_size % MAX_IMAGE);
    const uint64_t reserved = (memory + ALIGN_2M - 1) & ~(ALIGN_2M - 1);
    const uint64_t bss = h.bss_offset % (reserved - 7);
    const uint64_t virt = KERNEL_LINK_PHYS + uint64_t(int64_t(h.displacement) * int64_t(ALIGN_2M));

    reset_state();
    uint8_t* output = output_buffer(reserved);
    int64_t entry = 0;
    bool halted;
    if (image_mode) {
        std::memcpy(output, body, body_size);
        const kernel_payload inflated{nullptr, 0, length, bss, memory};
        halted = fake_cpu::runs_to_halt([&] {
            boot_heap_init();
            entry = unpack_inflated_image(inflated, output, virt, count_report);
        });
    } else {
        ASAN_UNPOISON_MEMORY_REGION(payload_begin, sizeof payload_begin);
        std::memcpy(payload_begin, body, body_size);
        ASAN_POISON_MEMORY_REGION(payload_begin + body_size, sizeof payload_begin - body_size);
        compressed_payload_length = body_size;
        decompressed_image_length = length;
        kernel_memory_size = memory;
        kernel_bss_offset = bss;
        kernel_text_size = memory;
        halted = fake_cpu::runs_to_halt([&] { entry = unpack_kernel_image(output, virt, count_report); });
        ASAN_UNPOISON_MEMORY_REGION(payload_begin, sizeof payload_begin);
    }
    // A failure is reported once and returns -1; a success returns an entry inside the code; every
    // return leaves the heap empty.
    FUZZ_CHECK(!halted);
    FUZZ_CHECK(entry == -1 ? reports == 1 : reports == 0);
    FUZZ_CHECK(entry == -1 || (entry >= 0 && uint64_t(entry) < memory));
    FUZZ_CHECK(boot_heap_live == 0);
    return 0;
}
