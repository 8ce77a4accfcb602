// The decompressor's page-flag and mapping calls, recorded, for the fuzz targets of the SEV code that
// do not link the identity-map builder itself.
#include "decompressor/ident_map.h"
#include "tests/fuzz/common/coco_doubles.h"

using coco_doubles::seen;

int ident_page_clear_enc(uint64_t address)
{
    seen().flag_changes.push_back(address);
    return 0;
}

int ident_page_set_enc(uint64_t address)
{
    seen().flag_changes.push_back(address);
    return 0;
}

int ident_page_clear_present(uint64_t address)
{
    seen().flag_changes.push_back(address);
    return 0;
}

void ident_map_range(uint64_t start, uint64_t end) { seen().mapped.push_back({start, end}); }
