/*
 * Checks how kaslr_entropy() mixes a hash of fixed data with hardware values, by computing the
 * expected result independently. A typical test chooses the sources with features(), scripts the
 * values they give and expects fold(data_hash() ^ values). The hash covers the version banner and
 * the page at page_phys, which SetUp() fills with a pattern. The timer is expected to count only
 * when neither RDRAND nor the time-stamp counter supplies a value, and call counters and port logs
 * show which sources were asked.
 */
#include "decompressor/kaslr_entropy.h"
#include "tests/fakes/ports/i8254.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace {

// Has to equal the factor kaslr_entropy() uses: the first test expects this very number back for a
// hash of one.
constexpr uint64_t multiplier = 0x5d6008cbf3848dd3ull;

class entropy_test : public kaslr_test {
protected:
    // The base SetUp() goes first, since it resets the physical arena and installs a fresh port
    // bus; a timer attached or a page filled before it would be lost.
    void SetUp() override
    {
        kaslr_test::SetUp();
        fake_ports::attach(0x40, 4, timer);
        // This overwrites the boot-parameter page, so its fields hold pattern bytes (3, 10, 17,
        // ...) in these tests.
        for (int i = 0; i < 4096; ++i)
            phys_ptr<uint8_t>(page_phys)[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // Only the sources named stay on.
    void features(bool rdrand, bool tsc)
    {
        fake_cpu::set_cpuid_bit(1, 0, 'c', 30, rdrand);
        fake_cpu::set_cpuid_bit(1, 0, 'd', 4, tsc);
        // Forgets the features probed earlier, so that the CPUID bits just changed take effect.
        cpu_feature_words = {};
        cpu_feature_words_probed = 0;
    }
    // The hash of the banner's 15 words and the page's 512 words, before any hardware value.
    uint64_t data_hash() const
    {
        uint64_t h = 0;
        auto mix = [&h](const uint8_t* p, int words) {
            for (int i = 0; i < words; ++i) {
                uint64_t w;
                memcpy(&w, p + 8 * i, 8);
                // Rotating right by 7 before each XOR makes the position of a word count: a hash
                // of 1 becomes 1 << 57 before the next word goes in.
                h = ((h >> 7) | (h << 57)) ^ w;
            }
        };
        mix(reinterpret_cast<const uint8_t*>(version_banner), 15);
        mix(phys_ptr<uint8_t>(page_phys), 512);
        return h;
    }
    // Adds the high and low halves of the 128-bit product, wrapping at 64 bits. For h = 1 the high
    // half is 0, which leaves the multiplier itself.
    static uint64_t fold(uint64_t h)
    {
        const unsigned __int128 p = static_cast<unsigned __int128>(h) * multiplier;
        return static_cast<uint64_t>(p) + static_cast<uint64_t>(p >> 64);
    }
    fake_ports::i8254 timer;
};

TEST_F(entropy_test, fold_of_a_hash_of_one_is_the_multiplier_and_of_zero_is_zero)
{
    features(true, false);
    // XORing with data_hash() cancels the data part, so exactly 1 reaches the multiplication; the
    // second script leaves 0.
    fake_cpu::cpu().rdrand_script = {data_hash() ^ 1};
    EXPECT_EQ(kaslr_entropy(), multiplier);
    fake_cpu::cpu().rdrand_script = {data_hash()};
    EXPECT_EQ(kaslr_entropy(), 0u);
}

TEST_F(entropy_test, rdrand_and_time_stamp_counter_both_contribute)
{
    features(true, true);
    fake_cpu::cpu().rdrand_script = {0x1111};
    fake_cpu::cpu().rdtsc_script = {0x220000};
    // Nothing is rotated between the hardware values, so their order does not show in the result.
    EXPECT_EQ(kaslr_entropy(), fold(data_hash() ^ 0x1111 ^ 0x220000));
    EXPECT_EQ(timer.read_backs, 0u);
}

TEST_F(entropy_test, rdrand_is_tried_ten_times_then_the_counter_alone_counts)
{
    features(true, true);
    // Nothing is scripted, so each RDRAND fails and the call count shows the retry limit.
    fake_cpu::cpu().rdrand_unscripted_succeeds = false;
    fake_cpu::cpu().rdtsc_script = {0xabcdef};
    EXPECT_EQ(kaslr_entropy(), fold(data_hash() ^ 0xabcdef));
    EXPECT_EQ(fake_cpu::cpu().rdrand_calls, 10u);
    EXPECT_FALSE(fake_ports::touched(0x40, 0x43));
}

TEST_F(entropy_test, rdrand_success_on_a_later_try_is_used)
{
    features(true, false);
    fake_cpu::cpu().rdrand_script = {std::nullopt, std::nullopt, 0x5555};
    EXPECT_EQ(kaslr_entropy(), fold(data_hash() ^ 0x5555));
    EXPECT_EQ(fake_cpu::cpu().rdrand_calls, 3u);
    EXPECT_FALSE(fake_ports::touched(0x40, 0x43));
}

TEST_F(entropy_test, timer_is_read_once_when_its_first_latch_is_valid)
{
    features(false, false);
    timer.script = {{0x06, 0xbeef}};
    EXPECT_EQ(kaslr_entropy(), fold(data_hash() ^ 0xbeef));
    // One latch costs one access to port 0x43 and three to 0x40: the status byte and the two bytes
    // of the count.
    EXPECT_EQ(fake_ports::log_of(0x43).size(), 1u);
    EXPECT_EQ(fake_ports::log_of(0x40).size(), 3u);
    EXPECT_EQ(fake_ports::log_of(0x43)[0].value, 0xc2);
    EXPECT_EQ(fake_cpu::cpu().rdtsc_calls, 0u);
}

TEST_F(entropy_test, timer_latch_with_null_count_is_read_again)
{
    features(false, false);
    // 0x46 is 0x06 with the null-count bit (bit 6) set. Its count is dropped but still read, hence
    // six accesses to port 0x40 for two latches.
    timer.script = {{0x46, 0x1111}, {0x06, 0x2222}};
    EXPECT_EQ(kaslr_entropy(), fold(data_hash() ^ 0x2222));
    EXPECT_EQ(fake_ports::log_of(0x43).size(), 2u);
    EXPECT_EQ(fake_ports::log_of(0x40).size(), 6u);
}

TEST_F(entropy_test, timer_that_never_latches_a_count_leaves_the_data_hash_alone)
{
    features(false, false);
    timer.fallback = {0x46, 0x1111}; // null count on every latch
    EXPECT_EQ(kaslr_entropy(), fold(data_hash()));
    EXPECT_GT(timer.read_backs, 1u);

    // No timer at all: the ports read all ones.
    fake_ports::install();
    // All ones has bit 6 set too, so an absent timer looks like one whose count is never ready,
    // and the retries must still end.
    EXPECT_EQ(kaslr_entropy(), fold(data_hash()));
    EXPECT_GT(fake_ports::log_of(0x43).size(), 1u);
}

TEST_F(entropy_test, failing_rdrand_without_counter_falls_back_to_the_timer)
{
    features(true, false);
    fake_cpu::cpu().rdrand_unscripted_succeeds = false;
    timer.script = {{0x06, 0x7777}};
    EXPECT_EQ(kaslr_entropy(), fold(data_hash() ^ 0x7777));
}

TEST_F(entropy_test, every_page_byte_changes_the_value)
{
    features(false, true);
    // A step of 0 freezes the counter, so that a changed result can come only from the page.
    fake_cpu::cpu().tsc_step = 0;
    fake_cpu::cpu().tsc = 42;
    const uint64_t base = kaslr_entropy();
    for (int offset : {0, 1, 0x1ef, 0x7ff, 0xfff}) {
        phys_ptr<uint8_t>(page_phys)[offset] ^= 0x10;
        EXPECT_NE(kaslr_entropy(), base) << offset;
        phys_ptr<uint8_t>(page_phys)[offset] ^= 0x10;
    }
    EXPECT_EQ(kaslr_entropy(), base);
}

// 15 words of 8 bytes make 120, so data_hash() reads the whole text and stops just before its
// terminator.
TEST_F(entropy_test, banner_is_exactly_120_characters) { EXPECT_EQ(strlen(version_banner), 120u); }

} // namespace
