// The legacy road's extraction driver: console, placement, unpacking; returns the kernel entry.
#pragma once

#include <stdint.h>

struct boot_params;

extern "C" uint64_t prepare_and_unpack_kernel(boot_params* page, uint64_t output);

// Sets xloadflags bit 7 when the first "mem_encrypt=off" comes before the first "mem_encrypt=on"
// or only "mem_encrypt=on" is given.
void vote_memory_encryption(boot_params& page);
// Stops the boot unless the placement is 2 MiB aligned, the decompressor lies below 2^46 and the
// virtual end stays within the 1 GiB kernel mapping.
void check_destination(uint64_t output, uint64_t virt_addr, uint64_t needed, uint64_t decompressor_address);
// At the fallback place (the placement chose none): stops the boot when [output, output + needed)
// overlaps what the loader placed (initrd, command line, boot-parameter page, setup_data) or is not
// all RAM in the e820 table. The image's own moved copy is laid out for this unpack and is no conflict.
void check_fallback_placement(const boot_params& page, uint64_t output, uint64_t needed);
