#include "tests/unit/efistub/stub_test.h"

#include "efistub/stub_extern.h"
#include "tests/fakes/uefi/stub_start.h"

// The extern is needed: a plain const at namespace scope would not be visible to the stub's
// objects. Rounded up to 2 MiB this length is 0x3800000, the 58720256 bytes named in the message
// about a failed kernel allocation.
extern "C" const uint64_t decompressed_image_length = 0x372bad8;
extern "C" const uint64_t kernel_memory_size = 0x2c30000;
extern "C" const uint64_t kernel_text_size = 0x1200000;
uint64_t enc_bit_mask = 0;
uint64_t phys_addr_mask = 0x000ffffffffff000ull;

// A stand-in trampoline: recognisable bytes and the far-jump target word at 0x60.
extern "C" const uint8_t level_switch_trampoline[0xa0] = {
    0x55, 0x41, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xea, 0x1d, 0x00, 0x00, 0x00, 0x10, 0x00,
};
extern "C" const uint16_t trampoline_fixup_offset = 0x60;

namespace stub_doubles {
state& doubles()
{
    static state s;
    return s;
}
void reset() { doubles() = state(); }
} // namespace stub_doubles

using stub_doubles::doubles;

int64_t unpack_kernel_image(uint8_t* output, uint64_t virt_addr, decompress_error_callback error)
{
    doubles().unpack_calls++;
    doubles().unpack_at_call = fake_uefi::fw().calls.size();
    doubles().unpack_output = reinterpret_cast<uint64_t>(output);
    doubles().unpack_virt = virt_addr;
    if (doubles().unpack_error) {
        error(doubles().unpack_error);
        return -1;
    }
    return doubles().unpack_result;
}

uint64_t kaslr_entropy()
{
    doubles().entropy_calls++;
    return doubles().entropy;
}

uint64_t sev_status_read() { return doubles().sev_status; }
uint64_t snp_unsupported_features(uint64_t) { return doubles().snp_unsupported; }
extern "C" void sev_guest_init(boot_params*) { doubles().sev_guest_init_calls++; }
void note_unaccepted_range(uint64_t start, uint64_t end) { doubles().unaccepted.push_back({start, end}); }

void StubTest::SetUp()
{
    stub_start_of_boot();
    stub_doubles::reset();
}

// The message is evaluated only when the check fails, so front() is not called on an empty list.
void StubTest::TearDown() { EXPECT_TRUE(fake_uefi::fw().bad_frees.empty()) << fake_uefi::fw().bad_frees.front(); }

std::vector<uint16_t> u16(const std::string& text)
{
    std::vector<uint16_t> out;
    for (unsigned char c : text)
        out.push_back(c);
    return out;
}

std::string log_line(const std::string& marked)
{
    std::string text = marked;
    std::string prefix;
    if (text.size() >= 2 && text[0] == '\001') {
        prefix = "EFI stub: ";
        text = text.substr(2);
    }
    std::string out = prefix;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// memcpy's overlap report; the decompressor's own one wins when it is linked.
__attribute__((weak)) void boot_warn(const char*) {}
