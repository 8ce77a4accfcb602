// Shared set-up for the identity-map tests: clean fake processor and arena, globals at their
// initial values, a page-table pool at a fixed physical address.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include "coco/sev.h"
#include "decompressor/ident_map.h"
#include "decompressor/paging_levels.h"
#include "include/boot_params.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/unit/entry/page_walker.h"

namespace entry_test {

constexpr uint64_t POOL_AREA = 0x10000000;
constexpr uint64_t PAGE = 0x7000;    // the boot-parameter page
constexpr uint64_t CMDLINE = 0x8000; // its command line
constexpr uint64_t MIB2 = 0x200000;
constexpr uint64_t GIB = 0x40000000;

inline void reset_paging_globals()
{
    five_level_paging_active = 0;
    top_level_shift = 39;
    pml4_entries_per_table = 1;
    trampoline_addr = 0;
    phys_addr_mask = 0x000fffffffffffffull;
    pte_allowed_mask = ~0ull;
    enc_bit_mask = 0;
    sev_status_copy = 0;
    ident_top_table = 0;
    ident_map_info = {};
    pt_pool = {};
    active_boot_params = nullptr;
}

inline void use_five_levels()
{
    five_level_paging_active = 1;
    top_level_shift = 48;
    pml4_entries_per_table = 512;
}

// The tables the 32-bit entry writes at the pool: PML4, PDPT, four PDs for the first 4 GiB.
inline void write_entry_page_tables(uint64_t base, uint64_t mask_high = 0)
{
    fake_phys::fill(base, 0, ENTRY_PAGE_TABLES_BYTES);
    uint64_t* t = phys_ptr<uint64_t>(base);
    t[0] = (base + 0x1000 + 7) | (mask_high << 32);
    for (unsigned i = 0; i < 4; i++)
        t[512 + i] = (base + 0x2000 + i * 0x1000 + 7) | (mask_high << 32);
    for (unsigned j = 0; j < 2048; j++)
        t[1024 + j] = (uint64_t(j) * MIB2 + 0x183) | (mask_high << 32);
}

class IdentFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_cpu::reset();
        fake_phys::reset();
        reset_paging_globals();
    }
    void TearDown() override { reset_paging_globals(); }

    static boot_params* page() { return phys_ptr<boot_params>(PAGE); }
    static void set_cmdline(const char* text)
    {
        fake_phys::write(CMDLINE, text, strlen(text) + 1);
        page()->hdr.cmd_line_ptr = CMDLINE;
    }

    // A fresh pool of pages at POOL_AREA with a top table taken from it.
    void fresh_map(uint64_t pages = PT_POOL_AREA_SIZE / 0x1000)
    {
        pt_pool = {POOL_AREA, pages * 0x1000, 0};
        ident_map_info.alloc_pgt_page = pt_pool_take_page;
        ident_map_info.context = &pt_pool;
        ident_map_info.page_flag = enc_bit_mask | 0x1e3;
        ident_map_info.kernpg_flag = enc_bit_mask | 0x63;
        ident_top_table = pt_pool_take_page(&pt_pool);
    }

    std::optional<translation> translate(uint64_t va) const
    {
        return walk(ident_top_table, va, five_level_paging_active, phys_addr_mask);
    }

    void expect_identity(uint64_t va) const
    {
        auto t = translate(va);
        ASSERT_TRUE(t.has_value()) << std::hex << va << " not mapped";
        EXPECT_EQ(va, t->physical) << std::hex << va;
    }
};

} // namespace entry_test
