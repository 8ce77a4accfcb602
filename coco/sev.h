// Points where the boot code meets the confidential-computing guest support (SEV, SEV-ES, SEV-SNP,
// TDX, unaccepted memory). Functions called from the entry assembly have C linkage.
#pragma once

#include <stdint.h>

struct boot_params;
struct pt_regs;

// SEV_STATUS as found (1 after the 32-bit entry saw SEV); the encryption bit of page-table entries.
// Both live in initialised data: the entry code writes them before the image moves.
extern uint64_t sev_status_copy;
extern uint64_t enc_bit_mask;

extern "C" {
// Mode-neutral assembly, callable from the 32-bit entry: the C-bit position, 0 without SEV.
uint32_t sev_query_cbit();
// 32-bit assembly for the 32-bit entry.
void idt32_setup();
void sev_check_cbit_32();
// Proves the encryption bit through the new top-level table before it is loaded; returns the
// table or halts. Assembly in the image (it switches CR3); the host tests' hypervisor fakes it.
uint64_t sev_check_cbit_64(uint64_t top_table);

void sev_guest_init(boot_params* page);
void boot_vc_handler_early(pt_regs* regs, uint64_t exit_code);
void boot_vc_handler(pt_regs* regs, uint64_t exit_code);
}

[[nodiscard]] uint64_t snp_map_cc_blob(uint64_t top_table);
void snp_enforce_supported_features();
[[nodiscard]] uint64_t sev_status_read();
[[nodiscard]] uint64_t snp_unsupported_features(uint64_t status);
[[nodiscard]] bool snp_active_cached();

[[nodiscard]] bool addr_in_boot_ghcb_page(uint64_t address);
void boot_ghcb_release();

void snp_page_make_shared(uint64_t address);
void snp_page_make_private(uint64_t address);
void snp_page_validate_4k(uint64_t va, uint64_t pa, bool validate);
void snp_accept_range(uint64_t start, uint64_t end);

void tdx_detect_and_route_port_io();

[[nodiscard]] bool unaccepted_table_locate();
void accept_pending_memory(uint64_t start, uint64_t size);
void note_unaccepted_range(uint64_t start, uint64_t end);
