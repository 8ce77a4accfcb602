// The entry assembly names boot-parameter offsets as constants; they must match the records.
#include <gtest/gtest.h>
#include <stddef.h>

#include "decompressor/ident_map.h"
#include "image/asm_defs.h"
#include "include/boot_params.h"

TEST(AsmConstants, BootParamOffsetsMatchTheRecord)
{
    EXPECT_EQ(size_t(BP_SCRATCH), offsetof(boot_params, scratch));
    EXPECT_EQ(size_t(BP_KERNEL_ALIGNMENT), offsetof(boot_params, hdr) + offsetof(setup_header, kernel_alignment));
    EXPECT_EQ(size_t(BP_INIT_SIZE), offsetof(boot_params, hdr) + offsetof(setup_header, init_size));
    EXPECT_EQ(uint64_t(ENTRY_PAGE_TABLES_SIZE), ENTRY_PAGE_TABLES_BYTES);
}
