/*
 * Binds the level switch to the image's own trampoline, entered by a direct call with the new top
 * table as argument.
 */
#include "decompressor/paging_levels.h"

namespace {
void enter_trampoline(uint64_t copy_address, uint64_t new_top)
{
    reinterpret_cast<void (*)(uint64_t)>(copy_address)(new_top);
}
} // namespace

void setup_paging_levels(boot_params* page, uint64_t final_top_table)
{
    level_switch_ops ops;
    ops.code = level_switch_trampoline;
    ops.fixup_offset = trampoline_fixup_offset;
    ops.enter = enter_trampoline;
    paging_levels_setup(page, final_top_table, ops);
}
