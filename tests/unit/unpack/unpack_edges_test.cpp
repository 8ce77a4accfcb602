// Edge cases of the unpack routine on hand-made payloads: field values, list boundaries, the
// kernel_bss_offset bound, header variants.
#include <gtest/gtest.h>

#include <cstring>

#include "decompressor/unpack.h"
#include "lib/boot_heap.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/unit/unpack/synthetic_payload.h"
#include "tests/unit/unpack/unpack_support.h"

namespace {

// Lies below the segment's 0x3000 bytes, so fields at or just past the bound still fall on real
// kernel bytes.
constexpr uint64_t BSS = 0x2000;
constexpr uint64_t F32 = 0x100, FINV = 0x200, F64 = 0x300;

// One field per list, each holding the link address of the kernel's start, so the value found
// after a run shows directly what was added or subtracted.
synthetic_kernel kernel_with_fields()
{
    synthetic_kernel k;
    put32(k.data, F32, 0x81000000u);
    put32(k.data, FINV, 0x81000000u);
    put64(k.data, F64, 0xffffffff81000000ull);
    k.rel32 = {entry_for(F32)};
    k.inverse = {entry_for(FINV)};
    k.rel64 = {entry_for(F64)};
    return k;
}

class UnpackEdge : public ::testing::Test {
protected:
    void SetUp() override { reset_unpack_state(); }
    std::vector<uint8_t> out = std::vector<uint8_t>(0x200000, 0);

    // For runs that must succeed: no halt, no report, and no heap block left allocated. The
    // displacement comes from virt, not from where the output buffer really is; virt 0x1200000
    // means 0x200000 above the link address.
    int64_t run(const synthetic_payload& sp, uint64_t virt)
    {
        int64_t rc = 0;
        EXPECT_NO_HALT(rc = unpack_payload(sp.payload(), out.data(), virt, record_error));
        EXPECT_TRUE(reported.empty());
        EXPECT_EQ(boot_heap_live, 0);
        return rc;
    }
    const uint8_t* kernel() const { return out.data(); }
};

TEST_F(UnpackEdge, DisplacementOf2MiB)
{
    EXPECT_EQ(run(make_payload(kernel_with_fields(), BSS), 0x1200000), int64_t(SYNTH_ENTRY_OFFSET));
    EXPECT_EQ(get32(kernel() + F32), 0x81200000u);
    // The inverse field moves the other way: 0x81000000 - 0x200000 = 0x80e00000.
    EXPECT_EQ(get32(kernel() + FINV), 0x80e00000u);
    EXPECT_EQ(get64(kernel() + F64), 0xffffffff81200000ull);
}

TEST_F(UnpackEdge, NoDisplacementChecksAndChangesNothing)
{
    synthetic_kernel k = kernel_with_fields();
    k.rel64.push_back(entry_for(BSS + 0x100)); // would stop the boot if it were looked at
    synthetic_payload sp = make_payload(k, BSS);
    run(sp, 0x1000000);
    // The whole segment is compared, so a stray write anywhere in it would show, not just one to
    // the listed fields.
    EXPECT_EQ(0, std::memcmp(kernel(), k.data.data(), k.data.size()));
}

// The bound is inclusive in all three lists. The fields start as zero, so after a shift of
// 0x400000 they hold the displacement itself, or its negative, 0xffc00000, for the inverse list.
TEST_F(UnpackEdge, FieldExactlyAtTheBssOffsetIsApplied)
{
    for (int list = 0; list < 3; list++) {
        reset_unpack_state();
        synthetic_kernel k;
        (list == 0 ? k.rel32 : list == 1 ? k.inverse : k.rel64).push_back(entry_for(BSS));
        run(make_payload(k, BSS), 0x1400000);
        EXPECT_EQ(get32(kernel() + BSS), list == 1 ? uint32_t(-0x400000) : 0x400000u) << list;
    }
}

TEST_F(UnpackEdge, FieldOneByteBeyondTheBssOffsetStops)
{
    synthetic_kernel k;
    k.rel32 = {entry_for(BSS + 1)};
    const synthetic_payload sp = make_payload(k, BSS); // built outside: the halt skips destructors
    int64_t rc = 0;
    EXPECT_NO_HALT(rc = unpack_payload(sp.payload(), out.data(), 0x1400000, record_error));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(reported, std::vector<std::string>{"32-bit relocation outside of kernel!\n"});
}

TEST_F(UnpackEdge, EntriesBeforeABadOneStayApplied)
{
    synthetic_kernel k;
    put32(k.data, F32, 0x81000000u);
    // The good entry comes first because entries are applied in list order. Nothing is rolled
    // back, so after -1 the output may be partly relocated.
    k.rel32 = {entry_for(F32), entry_for(BSS + 8)};
    const synthetic_payload sp = make_payload(k, BSS);
    int64_t rc = 0;
    EXPECT_NO_HALT(rc = unpack_payload(sp.payload(), out.data(), 0x1200000, record_error));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(get32(kernel() + F32), 0x81200000u);
}

// With no inverse entries two terminators stand side by side. The 64-bit field still being
// adjusted shows that the walk went on past both.
TEST_F(UnpackEdge, EmptyInverseList)
{
    synthetic_kernel k = kernel_with_fields();
    k.inverse.clear();
    run(make_payload(k, BSS), 0x1200000);
    EXPECT_EQ(get32(kernel() + F32), 0x81200000u);
    EXPECT_EQ(get32(kernel() + FINV), 0x81000000u);
    EXPECT_EQ(get64(kernel() + F64), 0xffffffff81200000ull);
}

TEST_F(UnpackEdge, EveryListEmpty)
{
    synthetic_kernel k;
    // A nonzero byte, so the comparison cannot pass on an output buffer that was never written.
    k.data[5] = 0x5a;
    run(make_payload(k, BSS), 0x1600000);
    EXPECT_EQ(0, std::memcmp(kernel(), k.data.data(), k.data.size()));
}

TEST_F(UnpackEdge, FileNameInflatesLikeNoName)
{
    synthetic_kernel k = kernel_with_fields();
    run(make_payload(k, BSS), 0x1200000);
    std::vector<uint8_t> plain(out.begin(), out.begin() + 0x3000);
    reset_unpack_state();
    // Cleared so that the second run cannot pass on bytes left by the first.
    std::fill(out.begin(), out.end(), 0);
    k.file_name = "vmlinux";
    synthetic_payload named = make_payload(k, BSS);
    EXPECT_EQ(named.gzip[3], 0x08);
    run(named, 0x1200000);
    EXPECT_EQ(0, std::memcmp(out.data(), plain.data(), plain.size()));
}

TEST_F(UnpackEdge, TrailerIsNotRead)
{
    synthetic_kernel k = kernel_with_fields();
    synthetic_payload sp = make_payload(k, BSS);
    // Inverts the checksum and length that close the gzip member; the run must still succeed, so
    // neither guards against a damaged payload.
    for (size_t i = sp.gzip.size() - 8; i < sp.gzip.size(); i++)
        sp.gzip[i] ^= 0xff;
    run(sp, 0x1200000);
    EXPECT_EQ(get64(kernel() + F64), 0xffffffff81200000ull);
}

TEST_F(UnpackEdge, LoadSegmentAlignmentsThatPass)
{
    // Zero passes because it counts as a multiple of 2 MiB.
    for (uint64_t align : {0x200000ull, 0x1000000ull, 0ull}) {
        reset_unpack_state();
        synthetic_kernel k = kernel_with_fields();
        k.align = align;
        EXPECT_EQ(run(make_payload(k, BSS), 0x1000000), int64_t(SYNTH_ENTRY_OFFSET)) << align;
    }
}

TEST_F(UnpackEdge, OtherProgramHeadersAreSkipped)
{
    synthetic_kernel k = kernel_with_fields();
    // The two extra headers are PT_NOTE, with the same addresses as the load segment but no file
    // bytes.
    k.phnum = 3;
    run(make_payload(k, BSS), 0x1200000);
    EXPECT_EQ(get32(kernel() + F32), 0x81200000u);
}

TEST_F(UnpackEdge, HeapBoundsAlreadySetAreKept)
{
    // Bounds set before the call, as by a caller that already uses the heap, must survive it;
    // moving the start back would hand out that caller's memory again.
    boot_heap_start = boot_heap_area + 0x100;
    boot_heap_end = boot_heap_area + BOOT_HEAP_SIZE;
    run(make_payload(kernel_with_fields(), BSS), 0x1000000);
    EXPECT_EQ(boot_heap_start, boot_heap_area + 0x100);
}

} // namespace
