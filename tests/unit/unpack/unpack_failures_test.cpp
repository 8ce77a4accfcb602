// Every row of the unpack routine's failure table: each failure, of every stage, is reported once
// through the caller's callback and returns -1 with the heap freed (the UEFI road then hands control
// back to the firmware); the legacy road's callback, boot_fatal, prints the framed stop.
#include <gtest/gtest.h>

#include "decompressor/fatal.h"
#include "decompressor/unpack.h"
#include "lib/boot_heap.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/unit/unpack/synthetic_payload.h"
#include "tests/unit/unpack/unpack_support.h"

namespace {

constexpr uint64_t BSS = 0x2000;

class UnpackFailure : public ::testing::Test {
protected:
    void SetUp() override { reset_unpack_state(); }
    std::vector<uint8_t> out = std::vector<uint8_t>(0x200000, 0);

    // Runs a failing unpack and returns the one message reported.
    std::string failure(const kernel_payload& p, uint8_t* output, uint64_t virt = 0x1000000)
    {
        int64_t rc = 0;
        EXPECT_NO_HALT(rc = unpack_payload(p, output, virt, record_error));
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(boot_heap_live, 0) << "heap not freed";
        EXPECT_EQ(reported.size(), 1u);
        return reported.empty() ? "" : reported[0];
    }
    std::string failure(const synthetic_payload& sp, uint64_t virt = 0x1000000)
    {
        return failure(sp.payload(), out.data(), virt);
    }
};

TEST_F(UnpackFailure, OutputAddressZero)
{
    synthetic_payload sp = make_payload({}, BSS);
    EXPECT_EQ(failure(sp.payload(), nullptr), "Out of memory while allocating output buffer");
}

TEST_F(UnpackFailure, NoRoomForTheStreamRecord)
{
    synthetic_payload sp = make_payload({}, BSS);
    boot_heap_start = boot_heap_area;
    boot_heap_end = boot_heap_area + 64;
    EXPECT_EQ(failure(sp.payload(), out.data()), "Out of memory while allocating z_stream");
}

TEST_F(UnpackFailure, NoRoomForTheWorkspaceFreesTheStreamRecord)
{
    synthetic_payload sp = make_payload({}, BSS);
    boot_heap_start = boot_heap_area;
    boot_heap_end = boot_heap_area + 512;
    EXPECT_EQ(failure(sp.payload(), out.data()), "Out of memory while allocating workspace");
}

TEST_F(UnpackFailure, NotAGzipFile)
{
    synthetic_payload sp = make_payload({}, BSS);
    struct row {
        uint64_t length;
        int byte;
        uint8_t value;
    } rows[] = {
        {0, -1, 0}, {9, -1, 0}, {sp.gzip.size(), 0, 0x1e}, {sp.gzip.size(), 1, 0x8c}, {sp.gzip.size(), 2, 0x07}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.byte);
        reset_unpack_state();
        std::vector<uint8_t> gz = sp.gzip;
        if (r.byte >= 0)
            gz[size_t(r.byte)] = r.value;
        EXPECT_EQ(failure({gz.data(), r.length, sp.image.size(), BSS, sp.text_size}, out.data()), "Not a gzip file");
    }
}

TEST_F(UnpackFailure, FileNameWithoutTerminator)
{
    std::vector<uint8_t> gz = {0x1f, 0x8b, 0x08, 0x08, 0, 0, 0, 0, 2, 3, 'v', 'm', 'l', 'i', 'n', 'u', 'x'};
    EXPECT_EQ(failure({gz.data(), gz.size(), 0x4000, BSS, 0x1000}, out.data()), "header error");
}

TEST_F(UnpackFailure, InputEndsBeforeTheStream)
{
    synthetic_payload sp = make_payload({}, BSS);
    EXPECT_EQ(failure({sp.gzip.data(), 10, sp.image.size(), BSS, sp.text_size}, out.data()), "read error");
    reset_unpack_state();
    EXPECT_EQ(failure({sp.gzip.data(), sp.gzip.size() / 2, sp.image.size(), BSS, sp.text_size}, out.data()),
              "read error");
}

TEST_F(UnpackFailure, DecoderError)
{
    synthetic_payload sp = make_payload({}, BSS);
    sp.gzip[10] |= 0x06; // reserved block type
    EXPECT_EQ(failure(sp.payload(), out.data()), "uncompression error");
}

TEST_F(UnpackFailure, OutputLimitStopsTheDecoder)
{
    synthetic_kernel k;
    for (size_t i = 0; i < k.data.size(); i++)
        k.data[i] = uint8_t(i * 7);
    synthetic_payload sp = make_payload(k, BSS);
    EXPECT_EQ(failure({sp.gzip.data(), sp.gzip.size(), sp.image.size() - 100, BSS, sp.text_size}, out.data()),
              "uncompression error");
}

// A stream that ends before the recorded length would leave the later stages reading bytes the
// inflate never wrote (found by fuzzing: a 27-byte stream for a recorded 0x3f04e1 bytes).
TEST_F(UnpackFailure, StreamEndingBeforeTheRecordedLength)
{
    synthetic_payload sp = make_payload({}, BSS);
    for (uint64_t recorded : {sp.image.size() + 1, uint64_t(0x3f04e1)}) {
        SCOPED_TRACE(recorded);
        reset_unpack_state();
        std::vector<uint8_t> big(0x400000);
        EXPECT_EQ(failure({sp.gzip.data(), sp.gzip.size(), recorded, BSS, sp.text_size}, big.data()),
                  "Decompressed kernel is shorter than its recorded length");
    }
}

TEST_F(UnpackFailure, ElfMagicWrong)
{
    synthetic_kernel k;
    k.magic_ok = false;
    EXPECT_EQ(failure(make_payload(k, BSS)), "Kernel is not a valid ELF file");
}

TEST_F(UnpackFailure, NoRoomForTheProgramHeaders)
{
    synthetic_kernel k;
    k.phnum = 2000; // 112,000 bytes: more than the whole heap
    EXPECT_EQ(failure(make_payload(k, BSS)), "Failed to allocate space for phdrs");
}

TEST_F(UnpackFailure, LoadSegmentAlignment)
{
    for (uint64_t align : {0x1000ull, 0x100000ull, 0x200001ull}) {
        reset_unpack_state();
        synthetic_kernel k;
        k.align = align;
        EXPECT_EQ(failure(make_payload(k, BSS)), "Alignment of LOAD segment isn't multiple of 2MB") << align;
    }
}

// e_entry is jumped to: outside the kernel's code it is refused, and an entry of 0xffffff (offset
// exactly -1, the failure value) is reported like every other failure (found by fuzzing).
TEST_F(UnpackFailure, EntryOutsideTheCode)
{
    const uint64_t text = 0x2000;
    struct row {
        uint64_t entry;
        bool refused;
    } rows[] = {
        {0xffffff, true},
        {0, true},
        {0x1000000 + text, true},
        {~0ull, true},
        {0x1000000 + (1ull << 63), true},
        {0x1000000, false},
        {0x1000000 + text - 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.entry);
        reset_unpack_state();
        synthetic_kernel k;
        k.entry = r.entry;
        synthetic_payload sp = make_payload(k, BSS);
        sp.text_size = text;
        if (r.refused) {
            EXPECT_EQ(failure(sp), "Kernel entry point lies outside the kernel's code");
        } else {
            int64_t rc = 0;
            EXPECT_NO_HALT(rc = unpack_payload(sp.payload(), out.data(), 0x1200000, record_error));
            EXPECT_EQ(rc, int64_t(r.entry - 0x1000000));
            EXPECT_TRUE(reported.empty());
        }
    }
}

TEST_F(UnpackFailure, RelocationOutsideTheKernel)
{
    struct row {
        int list;
        uint32_t entry;
        const char* message;
    } rows[] = {
        {0, entry_for(BSS + 1), "32-bit relocation outside of kernel!\n"},
        {1, entry_for(BSS + 1), "inverse 32-bit relocation outside of kernel!\n"},
        {2, entry_for(BSS + 1), "64-bit relocation outside of kernel!\n"},
        {0, 0x80000000u, "32-bit relocation outside of kernel!\n"}, // below the buffer
        {2, 0x7fffffffu, "64-bit relocation outside of kernel!\n"}, // far above it
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        reset_unpack_state();
        synthetic_kernel k;
        (r.list == 0 ? k.rel32 : r.list == 1 ? k.inverse : k.rel64).push_back(r.entry);
        EXPECT_EQ(failure(make_payload(k, BSS), 0x1200000), r.message);
    }
}

// The legacy road passes boot_fatal as the callback: each failure stops with its framed message.
TEST_F(UnpackFailure, LegacyCallbackStopsWithTheFramedMessage)
{
    synthetic_kernel bad_magic, bad_align, bad_entry;
    bad_magic.magic_ok = false;
    bad_align.align = 0x1000;
    bad_entry.entry = 0xffffff;
    struct row {
        synthetic_payload sp;
        const char* message;
    } rows[] = {
        {make_payload(bad_magic, BSS), "Kernel is not a valid ELF file"},
        {make_payload(bad_align, BSS), "Alignment of LOAD segment isn't multiple of 2MB"},
        {make_payload(bad_entry, BSS), "Kernel entry point lies outside the kernel's code"},
    };
    for (const row& r : rows) {
        reset_unpack_state();
        int64_t rc = 0;
        EXPECT_HALTS(rc = unpack_payload(r.sp.payload(), out.data(), 0x1000000, boot_fatal));
        EXPECT_EQ(last_fatal(), r.message);
    }
}

} // namespace
