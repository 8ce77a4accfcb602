// The whole extraction driver in a TDX guest, so that every port access after the native accessors
// are installed goes through the simulated TDX module: the page fields it writes, the console it
// configures, the acceptance of the kernel's memory, the spurious-NMI report and the entry address.
// Only the unpack itself is a double (it would need a real payload).
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coco/sev.h"
#include "coco/tdx.h"
#include "coco/unaccepted.h"
#include "decompressor/boot_idt.h"
#include "decompressor/console.h"
#include "decompressor/extract.h"
#include "decompressor/fatal.h"
#include "decompressor/unpack.h"
#include "efistub/unaccepted_table.h"
#include "include/boot_params.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/tdx/fake_tdx.h"
#include "tests/unit/entry/tdx_guest.h"

// Each test lays out a boot-parameter page in simulated physical memory, calls
// prepare_and_unpack_kernel through run(), then reads back the page, the driver's globals, the
// recorded port accesses and the accepted ranges. The driver and this code share those globals, so
// the fixture clears them before and after a test. The unpack double defined here records its
// arguments in unpack_calls and returns a fixed offset, which shows up in the entry address that
// run() returns.
extern "C" const uint64_t decompressed_image_length = 0x372bad8;
extern "C" const uint64_t kernel_memory_size = 0x2c30000;
extern "C" const uint64_t default_load_address = 0x1000000;
extern "C" const uint8_t payload_begin[16] = {};

namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t PAGE = 0x90000, CMDLINE = 0x98000;
constexpr uint64_t SYSTAB = 0x100000, CONFIG_TABLES = 0x110000, TABLE = 0x200000, RSDP = 0xf5a30;
// 0x372bad8 is larger than 0x2c30000 and rounds up to 28 units of 2 MiB, which is 0x3800000. It
// has to be recomputed when either size above changes.
constexpr uint64_t NEEDED = 0x3800000; // the larger size, rounded up to 2 MiB
constexpr int64_t ENTRY_OFFSET = 0x1234;

struct unpack_call {
    uint64_t output, virt_addr;
    bool fatal_callback;
};
std::vector<unpack_call> unpack_calls;

template <typename T> void put(uint64_t phys, T value) { fake_phys::write(phys, &value, sizeof value); }

void put_guid(uint64_t phys, const EFI_GUID& guid) { fake_phys::write(phys, &guid, sizeof guid); }

// The ACPI 2.0 table's GUID, 8868e871-e4f1-11d3-bc22-0080c73c8881, as it lies in memory.
void put_acpi20_guid(uint64_t phys)
{
    // The first three GUID fields are little-endian and the last eight bytes keep their written
    // order, bc 22 00 80 c7 3c 88 81, so the second word read as a number shows them reversed.
    put<uint64_t>(phys, 0x11d3e4f18868e871ull);
    put<uint64_t>(phys + 8, 0x81883cc7800022bcull);
}

} // namespace

// Takes the place of the real unpack at link time, so the signature must match the one in
// unpack.h. The output pointer is kept as a host address, which is why tests compare it with
// phys_ptr of the physical address.
int64_t unpack_kernel_image(uint8_t* output, uint64_t virt_addr, decompress_error_callback error)
{
    unpack_calls.push_back({reinterpret_cast<uint64_t>(output), virt_addr, error == boot_fatal});
    return ENTRY_OFFSET;
}

namespace {

class ExtractDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before anything is written to the page, since a test may call SetUp
        // again for each row and must not carry over the previous row's memory or port log.
        entry_test::tdx_guest_reset();
        reset_globals();
        unpack_calls.clear();
        page()->hdr.loadflags = LOADED_HIGH;
        set_cmdline("nokaslr earlyprintk=serial,ttyS0,115200");
    }
    void TearDown() override
    {
        reset_globals();
        fake_ports::uninstall();
    }
    // These globals outlive a test, and active_boot_params would otherwise keep pointing at the
    // page of an earlier run.
    static void reset_globals()
    {
        early_serial_port = 0;
        vga_crtc_port = 0;
        vga_text_base = 0;
        vga_cols = vga_lines = 0;
        spurious_nmi_count = 0;
        unaccepted_table_ptr = nullptr;
        tdx_probe_done = tdx_guest_detected = 0;
        active_boot_params = nullptr;
    }

    static fake_tdx::state& tdx() { return fake_tdx::module(); }
    static boot_params* page() { return phys_ptr<boot_params>(PAGE); }
    static void set_cmdline(const char* text)
    {
        fake_phys::write(CMDLINE, text, strlen(text) + 1);
        page()->hdr.cmd_line_ptr = CMDLINE;
    }
    // A UEFI boot whose configuration tables hold the ACPI 2.0 root pointer and, when asked, an
    // unaccepted-memory table of 2 MiB units from 0 with the units in pending marked.
    static void uefi_tables(bool with_unaccepted, const std::set<unsigned>& pending = {})
    {
        memcpy(&page()->efi_info.efi_loader_signature, "EL64", 4);
        page()->efi_info.efi_systab = static_cast<uint32_t>(SYSTAB);
        // In a 64-bit UEFI system table the number of configuration tables is at 0x68 and the
        // pointer to them at 0x70. Each entry takes 24 bytes, a 16-byte GUID and an 8-byte
        // address, so the second entry starts at 24 and its address is at 40.
        put<uint64_t>(SYSTAB + 0x68, with_unaccepted ? 2 : 1);
        put<uint64_t>(SYSTAB + 0x70, CONFIG_TABLES);
        put_acpi20_guid(CONFIG_TABLES);
        put<uint64_t>(CONFIG_TABLES + 16, RSDP);
        if (!with_unaccepted)
            return;
        put_guid(CONFIG_TABLES + 24, UNACCEPTED_BITMAP_TABLE_GUID);
        put<uint64_t>(CONFIG_TABLES + 40, TABLE);
        put<uint32_t>(TABLE, 1);
        put<uint32_t>(TABLE + 4, 2 * MiB);
        put<uint64_t>(TABLE + 8, 0);
        // The bitmap is 64 bytes, or 512 bits, and covers 1 GiB at 2 MiB a bit. Units in pending
        // must stay below 512, and pending_bits() scans exactly this many.
        put<uint64_t>(TABLE + 16, 64);
        for (unsigned bit : pending)
            phys_ptr<uint64_t>(TABLE + 24)[bit / 64] |= 1ull << (bit % 64);
    }
    static std::set<unsigned> pending_bits()
    {
        std::set<unsigned> bits;
        for (unsigned i = 0; i < 64 * 8; i++)
            if (phys_ptr<uint64_t>(TABLE + 24)[i / 64] >> (i % 64) & 1)
                bits.insert(i);
        return bits;
    }
    // The characters of an 80x25 text screen at base.
    static std::string screen_text(uint64_t base)
    {
        std::string text;
        // A text cell is a character byte followed by an attribute byte, hence the step of two.
        // Rows are joined without a separator, and cells never written read as NUL.
        for (unsigned i = 0; i < 80 * 25; i++)
            text += *phys_ptr<char>(base + 2 * i);
        return text;
    }
    // Bytes the driver sent to the UART's data port once the port was configured.
    static std::string serial_text() { return entry_test::tdx_serial_text(); }
    static uint64_t run(uint64_t output = 0x1000000)
    {
        // Stays 0 if the driver halts before returning, so a comparison with the entry address
        // fails too.
        uint64_t entry = 0;
        EXPECT_NO_HALT(entry = prepare_and_unpack_kernel(page(), output));
        return entry;
    }
};

TEST_F(ExtractDriver, LoaderSetKaslrFlagIsClearedWhenNothingIsRandomised)
{
    page()->hdr.loadflags = LOADED_HIGH | KASLR_FLAG;
    // With the output at 0x1000000 and the double's offset of 0x1234, the entry is 0x1001234.
    EXPECT_EQ(run(), 0x1000000u + ENTRY_OFFSET);
    EXPECT_EQ(page()->hdr.loadflags, LOADED_HIGH);
    ASSERT_EQ(unpack_calls.size(), 1u);
    EXPECT_EQ(unpack_calls[0].output, reinterpret_cast<uint64_t>(phys_ptr<uint8_t>(0x1000000)));
    EXPECT_EQ(unpack_calls[0].virt_addr, 0x1000000u);
    EXPECT_TRUE(unpack_calls[0].fatal_callback) << "gzip failures stop the boot";
    EXPECT_EQ(active_boot_params, page());
}

TEST_F(ExtractDriver, VideoModeSelectsTheCrtcPortAndTextMemory)
{
    // Mode 7 is the monochrome case; 3 and 0x12 show that other modes take the colour port and
    // memory.
    struct {
        uint8_t mode;
        uint16_t crtc;
        uint64_t text, other_text;
    } rows[] = {{7, 0x3b4, 0xb0000, 0xb8000}, {3, 0x3d4, 0xb8000, 0xb0000}, {0x12, 0x3d4, 0xb8000, 0xb0000}};
    for (const auto& r : rows) {
        SetUp();
        // Replaces the command line from SetUp, which asks for a serial console, so that
        // early_serial_port must remain 0 below.
        set_cmdline("nokaslr");
        page()->screen_info.orig_video_mode = r.mode;
        page()->screen_info.orig_video_cols = 80;
        page()->screen_info.orig_video_lines = 25;
        run();
        EXPECT_EQ(vga_crtc_port, r.crtc) << int(r.mode);
        EXPECT_EQ(vga_text_base, r.text) << int(r.mode);
        EXPECT_EQ(vga_cols, 80);
        EXPECT_EQ(vga_lines, 25);
        // The placement's message reached that text memory and moved the cursor through that port.
        EXPECT_NE(screen_text(r.text).find("KASLR disabled"), std::string::npos) << int(r.mode);
        EXPECT_EQ(screen_text(r.other_text).find_first_not_of('\0'), std::string::npos) << int(r.mode);
        bool cursor_moved = false;
        // Only writes to the two CRTC index ports matter here. In mode 7 a write to 0x3b4 counts
        // as the cursor moving, while one to 0x3d4 fails the test.
        for (const auto& a : tdx().io)
            if (a.out && a.port == r.crtc)
                cursor_moved = true;
            else if (a.out && (a.port == 0x3b4 || a.port == 0x3d4))
                ADD_FAILURE() << "CRTC write to " << std::hex << a.port << " in mode " << int(r.mode);
        EXPECT_TRUE(cursor_moved) << int(r.mode);
        EXPECT_EQ(early_serial_port, 0u) << "no serial console asked for";
    }
}

TEST_F(ExtractDriver, AcpiRootPointerIsStoredInThePage)
{
    uefi_tables(false);
    // Starts from zero so the address can only have come from the configuration table.
    page()->acpi_rsdp_addr = 0;
    run();
    EXPECT_EQ(page()->acpi_rsdp_addr, RSDP);
    EXPECT_TRUE(fake_tdx::module().accepts.empty()) << "no unaccepted-memory table";
    EXPECT_EQ(unaccepted_table_ptr, nullptr);
}

TEST_F(ExtractDriver, KernelMemoryIsAcceptedWhenTheTableExists)
{
    // Units 6 to 40 pending: the kernel's 56 MiB from 16 MiB are units 8 to 35.
    std::set<unsigned> pending;
    // Two units below the kernel and five above it are pending as well, so accepting too much
    // would show up as missing bits.
    for (unsigned i = 6; i <= 40; i++)
        pending.insert(i);
    uefi_tables(true, pending);
    run();
    EXPECT_TRUE(fake_tdx::accepted(0x1000000, 0x1000000 + NEEDED));
    EXPECT_TRUE(fake_tdx::none_accepted(0, 0x1000000));
    EXPECT_TRUE(fake_tdx::none_accepted(0x1000000 + NEEDED, 0x6000000));
    EXPECT_EQ(pending_bits(), (std::set<unsigned>{6, 7, 36, 37, 38, 39, 40}));
    EXPECT_EQ(page()->acpi_rsdp_addr, RSDP);
}

TEST_F(ExtractDriver, SpuriousNmiCountIsReportedOnALineOfItsOwn)
{
    struct {
        uint32_t count;
        const char* line;
    } rows[] = {{0, nullptr}, {3, "Spurious early NMIs ignored: 3\r\n"}, {12, "Spurious early NMIs ignored: 12\r\n"}};
    for (const auto& r : rows) {
        SetUp();
        // Set after SetUp, which zeroes the counter.
        spurious_nmi_count = r.count;
        run();
        std::string text = serial_text();
        // Without this, the row with count 0 would pass on a dead console, as no text means no
        // report.
        ASSERT_FALSE(text.empty()) << "the serial console works";
        if (!r.line) {
            EXPECT_EQ(text.find("Spurious"), std::string::npos) << text;
            continue;
        }
        std::string line = r.line;
        // The extra character keeps the index of the byte before the line from wrapping below
        // zero.
        ASSERT_GE(text.size(), line.size() + 1) << text;
        EXPECT_EQ(text.substr(text.size() - line.size()), line) << text;
        // The report must be the last output and follow a newline. For a count of 3 the line is 32
        // characters, so the 33rd from the end has to be that newline.
        EXPECT_EQ(text[text.size() - line.size() - 1], '\n') << text;
    }
}

} // namespace
