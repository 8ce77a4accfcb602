// The legacy road's extraction driver: console, placement, unpacking; returns the kernel entry.
#pragma once

#include <stdint.h>

#include "decompressor/phys_range.h"
#include "decompressor/setup_data_walk.h"

struct boot_params;

extern "C" uint64_t prepare_and_unpack_kernel(boot_params* page, uint64_t output);

// Sets xloadflags bit 7 when the first "mem_encrypt=off" comes before the first "mem_encrypt=on"
// or only "mem_encrypt=on" is given.
void vote_memory_encryption(boot_params& page);
// Stops the boot unless the placement is 2 MiB aligned, the decompressor lies below 2^46 and the
// virtual end stays within the 1 GiB kernel mapping.
void check_destination(uint64_t output, uint64_t virt_addr, uint64_t needed, uint64_t decompressor_address);
// What a loader range or the RAM map says against the run area [start, start + size): the first of
// the initrd, the whole command line, the boot-parameter page, a setup_data node or the block an
// indirect node names that overlaps it, else a run area not wholly RAM in an e820 table the page
// holds (1 to 128 entries; without one nothing is known). reach: what the walk may read; warn: report
// a broken chain.
enum class run_area_fault : uint8_t { none, overlap, not_ram };
struct run_area_conflict {
    run_area_fault fault;
    const char* what; // "initrd", "command line", "boot-parameter page", "setup_data node", ...
    phys_range range; // the loader's range that overlaps
    uint64_t ram_end; // not_ram: where the RAM from start ends
};
[[nodiscard]] run_area_conflict run_area_first_conflict(const boot_params& page, uint64_t start, uint64_t size,
                                                        setup_data_reach reach, bool warn);
// Stops the boot with the message for the conflict.
[[noreturn]] void run_area_stop(const run_area_conflict& conflict, uint64_t start, uint64_t size);
// Stops the boot on the first conflict, on the finished identity map; the one walk of the chain
// that reports a break in it.
void check_run_area(const boot_params& page, uint64_t start, uint64_t size);
