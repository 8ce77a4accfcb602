// The decompressor's page-flag and mapping calls for the fuzz targets of the SEV code that do not
// link the identity-map builder itself.
#include "coco/sev.h"
#include "decompressor/ident_map.h"
#include "tests/fakes/hv/fake_hv.h"
#include "tests/fuzz/common/coco_doubles.h"

using coco_doubles::seen;

// As the identity map changes page flags: under SEV-SNP a page becomes shared before its encryption
// bit is cleared, and private again after the bit is set; the hypervisor sees the change.
int ident_page_clear_enc(uint64_t address)
{
    seen().flag_changes.push_back(address);
    snp_page_make_shared(address & ~0xfffull);
    fake_hv::guest_page_encryption(address, false);
    return 0;
}

int ident_page_set_enc(uint64_t address)
{
    seen().flag_changes.push_back(address);
    fake_hv::guest_page_encryption(address, true);
    snp_page_make_private(address & ~0xfffull);
    return 0;
}

int ident_page_clear_present(uint64_t address)
{
    seen().flag_changes.push_back(address);
    return 0;
}

void ident_map_range(uint64_t start, uint64_t end) { seen().mapped.push_back({start, end}); }
