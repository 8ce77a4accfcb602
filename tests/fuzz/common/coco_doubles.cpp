// The decompressor's fatal stop for the fuzz targets of the SEV and memory-acceptance code, and the
// reset of that code's state between inputs.
#include "tests/fuzz/common/coco_doubles.h"

#include <cstring>

#include "coco/ghcb.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_state.h"
#include "decompressor/fatal.h"
#include "include/boot_params.h"
#include "include/cpu.h"
#include "lib/cpu_features.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hv/fake_hv.h"
#include "tests/fakes/phys/fake_phys.h"

namespace coco_doubles {

record &seen()
{
    static record r;
    return r;
}

void reset_all()
{
    fake_cpu::reset();
    fake_phys::reset();
    fake_hv::reset();
    // The firmware validated the image's memory, the GHCB page among it.
    fake_hv::hv().validated.insert(ghcb_page_address(&boot_ghcb_page));
    seen() = record{};
    sev_status_copy = 0;
    enc_bit_mask = 0;
    ghcb_protocol_version = 0;
    svsm_vmpl = 0;
    svsm_caa_phys = 0;
    svsm_ca_ptr = 0;
    snp_active_known = 0;
    boot_ghcb = nullptr;
    std::memset(&boot_ghcb_page, 0, sizeof(boot_ghcb_page));
    std::memset(&cpuid_table, 0, sizeof(cpuid_table));
    cpuid_std_max = cpuid_hyp_max = cpuid_ext_max = 0;
    std::memset(&cpu_feature_words, 0, sizeof(cpu_feature_words));
    cpu_feature_words_probed = 0;
    active_boot_params = nullptr;
}

} // namespace coco_doubles

using coco_doubles::seen;

void boot_warn(const char *) {}

void boot_fatal(const char *)
{
    seen().fatal_stops++;
    cpu_halt_forever();
}

void boot_fatal_format(const char *, ...)
{
    seen().fatal_stops++;
    cpu_halt_forever();
}
