/*
 * Turns the image's own symbols into physical addresses for ident_maps_build.
 */
#include "decompressor/ident_map.h"
#include "image/symbols.h"
#include "include/phys.h"

void ident_maps_setup(boot_params* page)
{
    ident_maps_build(page, {virt_to_phys(_head), virt_to_phys(_end), virt_to_phys(pt_pool_area)});
}
