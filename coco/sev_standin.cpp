// Stand-in for a machine that is no confidential guest: no SEV, no TDX, no unaccepted memory.
// The confidential-computing support replaces this file.
#include "coco/sev.h"

#include "include/boot_params.h"
#include "include/cpu.h"

[[gnu::section(".data")]] uint64_t sev_status_copy = 0;
[[gnu::section(".data")]] uint64_t enc_bit_mask = 0;

namespace {
constexpr uint64_t SEV_STATUS_SNP = 1u << 2;
constexpr uint64_t SNP_UNSUPPORTED_FEATURES = 0xffffffffff7dbc78ull;
} // namespace

void sev_guest_init(boot_params* page) { page->cc_blob_address = 0; }

// Without SEV-ES no #VC is ever raised; one that arrives all the same cannot be handled.
void boot_vc_handler_early(pt_regs*, uint64_t) { cpu_halt_forever(); }
void boot_vc_handler(pt_regs*, uint64_t) { cpu_halt_forever(); }

uint64_t snp_map_cc_blob(uint64_t top_table) { return top_table; }
void snp_enforce_supported_features() {}
uint64_t sev_status_read() { return 0; }

uint64_t snp_unsupported_features(uint64_t status)
{
    return (status & SEV_STATUS_SNP) ? status & SNP_UNSUPPORTED_FEATURES : 0;
}

bool snp_active_cached() { return false; }
bool addr_in_boot_ghcb_page(uint64_t) { return false; }
void boot_ghcb_release() {}
void snp_page_make_shared(uint64_t) {}
void snp_page_make_private(uint64_t) {}
void tdx_detect_and_route_port_io() {}
bool unaccepted_table_locate() { return false; }
void accept_pending_memory(uint64_t, uint64_t) {}
void note_unaccepted_range(uint64_t, uint64_t) {}
