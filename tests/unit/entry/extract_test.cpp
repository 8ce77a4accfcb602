// The extraction driver's own decisions: the memory-encryption vote and the destination checks.
// (The whole driver installs the native port accessors and runs only in the image.)
#include <string.h>

#include "decompressor/extract.h"
#include "include/boot_params.h"
#include "tests/unit/entry/ident_fixture.h"

namespace entry_test {
namespace {

class Extract : public IdentFixture {
protected:
    void SetUp() override
    {
        IdentFixture::SetUp();
        active_boot_params = page();
    }
};

TEST_F(Extract, MemoryEncryptionVote)
{
    struct {
        const char* cmdline;
        bool bit;
    } rows[] = {
        {"mem_encrypt=on", true},
        {"mem_encrypt=off mem_encrypt=on", true},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
        {"mem_encrypt=off", false},
        {"root=/dev/vda", false},
    };
    for (auto& r : rows) {
        page()->hdr.xloadflags = XLF_KERNEL_64;
        set_cmdline(r.cmdline);
        vote_memory_encryption(*page());
        EXPECT_EQ(r.bit, (page()->hdr.xloadflags & XLF_MEM_ENCRYPTION) != 0) << r.cmdline;
        EXPECT_TRUE(page()->hdr.xloadflags & XLF_KERNEL_64);
    }
    // Without either word, or without a command line, the bit stays as it came.
    page()->hdr.xloadflags = XLF_MEM_ENCRYPTION;
    set_cmdline("mem_encrypt=off");
    vote_memory_encryption(*page());
    EXPECT_TRUE(page()->hdr.xloadflags & XLF_MEM_ENCRYPTION);
    page()->hdr.cmd_line_ptr = 0;
    vote_memory_encryption(*page());
    EXPECT_TRUE(page()->hdr.xloadflags & XLF_MEM_ENCRYPTION);
}

TEST_F(Extract, DestinationChecks)
{
    constexpr uint64_t NEEDED = 0x3800000;
    constexpr uint64_t LOW = 0x5000000;
    struct {
        uint64_t output, virt_addr, decompressor;
        bool stops;
    } rows[] = {
        {0x1000000, 0x1000000, LOW, false},
        {0x1000000, 0x40000000 - NEEDED, LOW, false}, // virtual end exactly at 1 GiB
        {0x1000000, 0x40000000 - NEEDED + 0x200000, LOW, true},
        {0x1100000, 0x1000000, LOW, true},
        {0x1000000, 0x1100000, LOW, true},
        {0x1000000, 0x1000000, 1ull << 46, true},
        {0x1000000, 0x1000000, (1ull << 46) - 0x1000, false},
    };
    for (auto& r : rows) {
        bool halted = fake_cpu::runs_to_halt([&] { check_destination(r.output, r.virt_addr, NEEDED, r.decompressor); });
        EXPECT_EQ(r.stops, halted) << std::hex << r.output << " " << r.virt_addr << " " << r.decompressor;
    }
}

} // namespace
} // namespace entry_test
