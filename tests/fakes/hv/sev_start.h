// The SEV guest support's globals at their start values, on a fresh fake processor, physical memory
// and hypervisor whose records show the GHCB page validated by the firmware: the common start of the
// SEV host tests and fuzz targets.
#pragma once

#include <string.h>

#include "coco/ghcb.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_state.h"
#include "include/boot_params.h"
#include "lib/cpu_features.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hv/fake_hv.h"
#include "tests/fakes/phys/fake_phys.h"

inline void sev_start_of_boot()
{
    fake_cpu::reset();
    fake_phys::reset();
    fake_hv::reset();
    fake_hv::hv().validated.insert(ghcb_page_address(&boot_ghcb_page));
    sev_status_copy = 0;
    enc_bit_mask = 0;
    ghcb_protocol_version = 0;
    svsm_vmpl = 0;
    svsm_caa_phys = 0;
    svsm_ca_ptr = 0;
    snp_active_known = 0;
    boot_ghcb = nullptr;
    memset(&boot_ghcb_page, 0, sizeof(boot_ghcb_page));
    memset(&cpuid_table, 0, sizeof(cpuid_table));
    cpuid_std_max = cpuid_hyp_max = cpuid_ext_max = 0;
    memset(&cpu_feature_words, 0, sizeof(cpu_feature_words));
    cpu_feature_words_probed = 0;
    active_boot_params = nullptr;
}
