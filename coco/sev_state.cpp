/*
 * Holds the SEV guest state shared by set-up, the later checks and page validation; zero means
 * nothing was detected yet.
 */
#include "coco/sev.h"
#include "coco/sev_state.h"

[[gnu::section(".data")]] uint64_t sev_status_copy = 0;
[[gnu::section(".data")]] uint64_t enc_bit_mask = 0;
[[gnu::section(".data")]] uint16_t ghcb_protocol_version = 0;
[[gnu::section(".data")]] uint8_t svsm_vmpl = 0;
[[gnu::section(".data")]] uint64_t svsm_caa_phys = 0;
[[gnu::section(".data")]] uint64_t svsm_ca_ptr = 0;
uint8_t snp_active_known = 0;
