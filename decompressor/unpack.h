// Unpacking the kernel payload: inflate the gzip member into the output buffer, place the ELF's
// load segments, apply the relocation lists for the chosen virtual placement.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Receives the text of a gzip-stage failure; boot_fatal on the legacy road, a logger under UEFI.
using decompress_error_callback = void (*)(const char* message);

constexpr uint64_t KERNEL_LINK_PHYS = 0x1000000; // physical link address of the kernel proper

// Returns the entry's offset from output, or -1 after a failure reported through `error` (every
// failure of every stage is reported there, so the UEFI road can give the firmware back control).
[[nodiscard]] int64_t unpack_kernel_image(uint8_t* output, uint64_t virt_addr, decompress_error_callback error);

// The same with the payload and its constants given explicitly (unpack_kernel_image passes the
// image's own): gzip member, its length, the decompressed length, kernel_bss_offset and the size of
// the kernel's code, in which the entry point must lie.
struct kernel_payload {
    const uint8_t* gzip;
    uint64_t gzip_length;
    uint64_t image_length;
    uint64_t bss_offset;
    uint64_t text_size;
};
[[nodiscard]] int64_t unpack_payload(const kernel_payload& payload, uint8_t* output, uint64_t virt_addr,
                                     decompress_error_callback error);

// The stages, in the order unpack_payload runs them; each reports its failure through `error` and
// returns false.
[[nodiscard]] bool gunzip_payload(const kernel_payload& payload, uint8_t* output, decompress_error_callback error);
// The stages after the inflate, on the decompressed image in output: the entry's offset, or -1.
[[nodiscard]] int64_t unpack_inflated_image(const kernel_payload& payload, uint8_t* output, uint64_t virt_addr,
                                            decompress_error_callback error);
// Stores e_entry. With image_length known (not 0), tables and moves outside it are refused.
[[nodiscard]] bool place_elf_segments(uint8_t* output, uint64_t image_length, decompress_error_callback error,
                                      uint64_t& entry);
[[nodiscard]] bool entry_inside_text(uint64_t entry, uint64_t text_size, decompress_error_callback error);
[[nodiscard]] bool apply_relocations(uint8_t* output, uint64_t image_length, uint64_t bss_offset, int64_t displacement,
                                     decompress_error_callback error);

// Input refill of the gzip stage: the whole payload is in memory, so there is never more.
[[nodiscard]] int64_t gunzip_no_more_input(void* buffer, uint64_t size);
