// SEV detection and guest set-up: the status for the UEFI stub, sev_guest_init with the CC blob,
// the SNP CPUID table copy, the VMPL test and the GHCB protocol negotiation.
#include "coco/cc_blob.h"
#include "coco/ghcb.h"
#include "coco/hv.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_state.h"
#include "decompressor/efi_config_tables.h"
#include "decompressor/fatal.h"
#include "decompressor/setup_data_walk.h"
#include "include/boot_params.h"
#include "include/cpu.h"
#include "include/phys.h"
#include "include/setup_data.h"

namespace {

constexpr uint64_t RMPADJUST_VMPL1_NO_PERMISSIONS = 1;
constexpr uint16_t GHCB_PROTOCOL_MAX = 2;

[[noreturn]] void terminate(uint32_t set, uint32_t code) { ghcb_msr_request_termination(set, code); }

// CPUID leaf 0x8000001F exists and reports SEV.
bool cpuid_reports_sev()
{
    // The maximum is checked first because CPUID gives unrelated data for a leaf beyond it.
    if (cpuid(CPUID_EXT_MAX, 0).eax <= 0x8000001e)
        return false;
    return cpuid(CPUID_SEV_LEAF, 0).eax & CPUID_SEV_SUPPORTED;
}

// The firmware's configuration table first, else the first SETUP_CC_BLOB node; 0 without a blob.
uint64_t find_cc_blob(const boot_params& page)
{
    uint64_t tables = 0;
    uint32_t count = 0;
    if (boot_efi_config_table_list(page, &tables, &count) == 0) {
        uint64_t blob = boot_efi_config_table_lookup(page, tables, count, CC_BLOB_TABLE_GUID_LO, CC_BLOB_TABLE_GUID_HI);
        if (blob)
            return blob;
    }
    setup_data_walk walk;
    setup_data_walk_begin(walk, page.hdr.setup_data);
    setup_data_view node;
    while (setup_data_walk_next(walk, node)) {
        if (node.type != SETUP_CC_BLOB)
            continue;
        // A node too short for the address ends the search with no blob; later nodes are not
        // tried.
        if (node.len < sizeof(uint32_t))
            return 0;
        return *phys_ptr<uint32_t>(node.data);
    }
    return 0;
}

// Runs at VMPL 0 exactly when it may take permissions from VMPL 1.
bool runs_at_vmpl0()
{
    // The value 1 names VMPL 1 with an empty permission mask. RMPADJUST works only on less
    // privileged levels, so from VMPL 1 or below it fails with a non-zero result.
    return rmpadjust(ghcb_page_address(&boot_ghcb_page), RMP_PAGE_4K, RMPADJUST_VMPL1_NO_PERMISSIONS) == 0;
}

// Below VMPL 0 an SVSM must be described by the secrets page.
void svsm_from_secrets_page(const cc_blob_sev_info& blob)
{
    if (blob.secrets_phys == 0 || blob.secrets_len != SNP_SECRETS_PAGE_SIZE)
        terminate(SEV_TERM_SET_OWN, GHCB_TERM_SECRETS_PAGE);
    const uint64_t secrets = blob.secrets_phys;
    if (*phys_ptr<uint64_t>(secrets + SNP_SECRETS_SVSM_SIZE) == 0)
        terminate(SEV_TERM_SET_OWN, GHCB_TERM_NO_SVSM);
    const uint8_t vmpl = *phys_ptr<uint8_t>(secrets + SNP_SECRETS_SVSM_GUEST_VMPL);
    // This path is taken only after the VMPL 0 test failed, so a secrets page that claims level 0
    // contradicts it.
    if (vmpl == 0)
        terminate(SEV_TERM_SET_OWN, GHCB_TERM_SVSM_VMPL0);
    svsm_vmpl = vmpl;
    const uint64_t caa = *phys_ptr<uint64_t>(secrets + SNP_SECRETS_SVSM_CAA);
    if (caa & 0xfff)
        terminate(SEV_TERM_SET_OWN, GHCB_TERM_SVSM_CAA);
    // One value serves both uses: svsm_ca_ptr is how the guest reaches the calling area,
    // svsm_caa_phys is the base of the buffer address handed to the SVSM.
    svsm_ca_ptr = svsm_caa_phys = caa;
    // Marks the SVSM as present in the installed copy, so later lookups of the SEV leaf report it.
    // The table must therefore be installed before this function runs.
    for (uint32_t i = 0; i < cpuid_table.count && i < SNP_CPUID_COUNT_MAX; i++)
        if (cpuid_table.fn[i].eax_in == CPUID_SEV_LEAF)
            cpuid_table.fn[i].eax |= CPUID_SVSM_PRESENT;
}

// Takes the blob's CPUID table and the SVSM data; the blob's address is published for the kernel.
void snp_setup_from_blob(boot_params* page, uint64_t blob_address)
{
    const cc_blob_sev_info& blob = *phys_ptr<cc_blob_sev_info>(blob_address);
    if (blob.magic != CC_BLOB_SEV_HDR_MAGIC)
        terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    if (blob.cpuid_phys == 0 || blob.cpuid_len < SNP_CPUID_PAGE_MIN)
        terminate(SEV_TERM_SET_OWN, GHCB_TERM_CPUID);
    const snp_cpuid_table& firmware_table = *phys_ptr<snp_cpuid_table>(blob.cpuid_phys);
    // A count of 0 must not get through: the lookup would take it for a missing table.
    if (firmware_table.count == 0 || firmware_table.count > SNP_CPUID_COUNT_MAX)
        terminate(SEV_TERM_SET_OWN, GHCB_TERM_CPUID);
    // Installed before the VMPL test, because svsm_from_secrets_page changes the SEV leaf in this
    // copy.
    snp_cpuid_table_install(firmware_table);

    if (!runs_at_vmpl0())
        svsm_from_secrets_page(blob);

    page->cc_blob_address = uint32_t(blob_address);
    // Asked again although sev_guest_init has already checked, because the table copy is now in
    // place and a blob must agree with CPUID.
    if (!cpuid_reports_sev())
        boot_fatal("SEV-SNP support indicated by CC blob, but not CPUID.");
}

void negotiate_ghcb_protocol()
{
    const uint64_t response = ghcb_msr_protocol_call(GHCB_MSR_SEV_INFO_REQ);
    // The top 16 bits hold the highest version the hypervisor speaks, the next 16 the lowest. A
    // range of 1 to 2 settles on 2, a highest of 1 settles on 1, and a lowest of 3 ends the guest.
    const uint16_t highest = uint16_t(response >> 48);
    const uint16_t lowest = uint16_t(response >> 32);
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_SEV_INFO_RESP || highest == 0 || lowest > GHCB_PROTOCOL_MAX)
        terminate(SEV_TERM_SET_GEN, GHCB_TERM_PROTOCOL);
    ghcb_protocol_version = highest < GHCB_PROTOCOL_MAX ? highest : GHCB_PROTOCOL_MAX;
}

void check_snp_hypervisor()
{
    // Relies on negotiate_ghcb_protocol having run; a version still at 0 ends the guest as well.
    if (ghcb_protocol_version < 2)
        terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    const uint64_t response = ghcb_msr_protocol_call(GHCB_MSR_HV_FT_REQ);
    const uint64_t features = response >> 12;
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_HV_FT_RESP || !(features & GHCB_HV_FT_SNP))
        terminate(SEV_TERM_SET_GEN, GHCB_TERM_SNP_UNSUPPORTED);
    // Below VMPL 0 the guest goes on only if svsm_from_secrets_page recorded an SVSM level and the
    // hypervisor can switch between levels, since page validation then depends on both.
    if (!runs_at_vmpl0() && (svsm_vmpl == 0 || !(features & GHCB_HV_FT_SNP_MULTI_VMPL)))
        terminate(SEV_TERM_SET_OWN, GHCB_TERM_NOT_VMPL0);
}

} // namespace

// Reading the status MSR faults on a CPU without SEV, so CPUID decides whether it is touched.
uint64_t sev_status_read() { return cpuid_reports_sev() ? sev_status_msr_read() : 0; }

uint64_t snp_unsupported_features(uint64_t status)
{
    return (status & SEV_STATUS_SNP) ? status & SNP_UNSUPPORTED_FEATURES : 0;
}

void sev_guest_init(boot_params* page)
{
    // Cleared before any return, so a value left by the boot loader is never taken for a blob;
    // snp_map_cc_blob reads 0 as none.
    page->cc_blob_address = 0;
    if (!cpuid_reports_sev())
        return;
    const uint64_t blob = find_cc_blob(*page);
    if (blob)
        snp_setup_from_blob(page, blob);
    else if (!cpuid_reports_sev())
        return;

    const uint32_t cbit = cpuid(CPUID_SEV_LEAF, 0).ebx & CPUID_CBIT_MASK;
    sev_status_copy = sev_status_msr_read();
    if (!(sev_status_copy & SEV_STATUS_SEV))
        return;
    // The negotiation has to come before the SNP check, which needs the agreed version.
    if (sev_status_copy & SEV_STATUS_ES)
        negotiate_ghcb_protocol();
    if (sev_status_copy & SEV_STATUS_SNP)
        check_snp_hypervisor();
    else if (blob)
        boot_fatal("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    // Set only after all checks have passed; the earlier returns leave the mask as it was. A
    // position of 51 gives 0x8000000000000, which is why the shifted 1 is 64 bits wide.
    enc_bit_mask = 1ull << cbit;
}
