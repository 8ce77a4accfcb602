// The guest-support and paging globals and calls the stub's objects reach, inert, for the stub's
// fuzz targets that do not exercise that support (targets that do link the real code instead).
#include <cstdint>

struct boot_params;

uint64_t enc_bit_mask = 0;
uint64_t phys_addr_mask = 0x000ffffffffff000ull;

uint64_t sev_status_read() { return 0; }
uint64_t snp_unsupported_features(uint64_t) { return 0; }
extern "C" void sev_guest_init(boot_params*) {}
void note_unaccepted_range(uint64_t, uint64_t) {}
