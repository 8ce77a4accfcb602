// SEV-SNP checks after the set-up: unsupported features on the legacy road, the CC blob's mapping,
// and the cached SNP test (with SVSM discovery) of memory acceptance.
#include "coco/cc_blob.h"
#include "coco/ghcb.h"
#include "coco/hv.h"
#include "coco/sev.h"
#include "coco/sev_state.h"
#include "decompressor/ident_map.h"
#include "include/boot_params.h"
#include "include/cpu.h"
#include "include/phys.h"

void snp_enforce_supported_features()
{
    if (!(sev_status_copy & SEV_STATUS_SNP))
        return;
    const uint64_t unsupported = sev_status_copy & SNP_UNSUPPORTED_FEATURES;
    if (!unsupported)
        return;
    // Report the offending bits through the GHCB when one can be had.
    if (ghcb_protocol_version <= 1)
        ghcb_msr_request_termination(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    if (!boot_ghcb && !boot_ghcb_establish())
        ghcb_msr_request_termination(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);

    ghcb& page = *boot_ghcb;
    ghcb_invalidate(page);
    const uint64_t reason = (uint64_t(SEV_TERM_SET_GEN) & 0xf) | (uint64_t(GHCB_TERM_SNP_UNSUPPORTED) << 4);
    // A hypervisor that resumes the guest after a termination request finds it halted.
    (void)ghcb_vmgexit_call(&page, nullptr, SVM_VMGEXIT_TERM_REQUEST, reason, unsupported);
    cpu_halt_forever();
}

uint64_t snp_map_cc_blob(uint64_t top_table)
{
    // Without a blob (address 0) there is nothing to map and nothing to read.
    const uint64_t blob = active_boot_params ? active_boot_params->cc_blob_address : 0;
    if ((sev_status_copy & SEV_STATUS_SNP) && blob) {
        ident_map_range(blob, blob + sizeof(cc_blob_sev_info));
        const cc_blob_sev_info& info = *phys_ptr<cc_blob_sev_info>(blob);
        ident_map_range(info.cpuid_phys, info.cpuid_phys + info.cpuid_len);
    }
    return sev_check_cbit_64(top_table);
}

bool snp_active_cached()
{
    if (snp_active_known)
        return true;
    if (!(sev_status_read() & SEV_STATUS_SNP))
        return false;
    snp_active_known = 1;
    if (svsm_vmpl != 0)
        return true;
    if (cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SVSM_PRESENT) {
        svsm_vmpl = 0xff;
        svsm_ca_ptr = svsm_caa_phys = svsm_caa_msr_read();
    }
    return true;
}
