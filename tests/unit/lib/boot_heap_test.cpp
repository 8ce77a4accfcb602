/*
 * Tests a bump allocator that hands out rising addresses from one static area and counts live
 * blocks. Space comes back only when that count falls to zero, after which the next request starts
 * at the beginning again.
 */
#include <gtest/gtest.h>

#include "lib/boot_heap.h"

namespace {

class BootHeap : public ::testing::Test {
protected:
    // The heap state is global and outlives a test, so the position and the count are cleared
    // before each one.
    void SetUp() override
    {
        boot_heap_next = nullptr;
        boot_heap_live = 0;
        boot_heap_init();
    }
};

TEST_F(BootHeap, BlocksAreEightByteAlignedFromTheStart)
{
    EXPECT_EQ(boot_heap_start, boot_heap_area);
    EXPECT_EQ(boot_heap_end, boot_heap_area + BOOT_HEAP_SIZE);
    // Alignment is applied when a block is handed out: after 5 bytes the next block moves up to 8,
    // and after 8 more it is already aligned at 16.
    EXPECT_EQ(boot_heap_alloc(5), boot_heap_area);
    EXPECT_EQ(boot_heap_alloc(8), boot_heap_area + 8);
    EXPECT_EQ(boot_heap_alloc(1), boot_heap_area + 16);
    EXPECT_EQ(boot_heap_live, 3);
}

TEST_F(BootHeap, TheEndItselfIsNotUsable)
{
    EXPECT_EQ(boot_heap_alloc(int32_t(BOOT_HEAP_SIZE)), nullptr);
    EXPECT_EQ(boot_heap_live, 0);
    // The failed request has moved the position although it was not counted, so it is reset by
    // hand before trying one byte less.
    boot_heap_next = nullptr;
    EXPECT_EQ(boot_heap_alloc(int32_t(BOOT_HEAP_SIZE) - 1), boot_heap_area);
    EXPECT_EQ(boot_heap_live, 1);
}

TEST_F(BootHeap, NegativeSizeChangesNothing)
{
    void* first = boot_heap_alloc(16);
    EXPECT_EQ(boot_heap_alloc(-1), nullptr);
    EXPECT_EQ(boot_heap_live, 1);
    // A zero-size request succeeds, returns the current position and counts as a live block that
    // needs its own free.
    EXPECT_EQ(boot_heap_alloc(0), static_cast<uint8_t*>(first) + 16);
    EXPECT_EQ(boot_heap_live, 2);
}

TEST_F(BootHeap, FreeingTheLastLiveBlockEmptiesTheHeap)
{
    (void)boot_heap_alloc(96);
    (void)boot_heap_alloc(100);
    // The pointer passed does not matter, as even null lowers the count; two frees match the two
    // allocations.
    boot_heap_free(nullptr);
    boot_heap_free(nullptr);
    EXPECT_EQ(boot_heap_alloc(1), boot_heap_area);

    boot_heap_free(nullptr);
    (void)boot_heap_alloc(24);
    void* second = boot_heap_alloc(4);
    boot_heap_free(second);
    // One block is still live, so nothing is reused: the second block took bytes 24 to 27, and 28
    // rounds up to 32.
    EXPECT_EQ(boot_heap_alloc(8), boot_heap_area + 32);
}

TEST_F(BootHeap, AfterAFailureLaterRequestsFailUntilTheHeapEmpties)
{
    void* kept = boot_heap_alloc(64);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(boot_heap_alloc(int32_t(BOOT_HEAP_SIZE)), nullptr);
    EXPECT_EQ(boot_heap_alloc(8), nullptr);
    // Neither failed request was counted, so this single free brings the count to zero and makes
    // the heap usable again.
    boot_heap_free(kept);
    EXPECT_EQ(boot_heap_alloc(8), boot_heap_area);
}

} // namespace
