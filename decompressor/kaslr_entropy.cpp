#include "decompressor/kaslr_entropy.h"

#include "decompressor/port_io.h"
#include "include/boot_params.h"
#include "include/cpu.h"
#include "lib/cpu_features.h"

namespace {

constexpr int32_t feature_tsc = 4;
constexpr int32_t feature_rdrand = 158;
constexpr int rdrand_tries = 10;
constexpr uint64_t mix_multiplier = 0x5d6008cbf3848dd3;

constexpr uint16_t pit_channel0 = 0x40;
constexpr uint16_t pit_command = 0x43;
constexpr uint8_t pit_read_back_counter0 = 0xc2; // latch count and status of counter 0
constexpr uint8_t pit_status_null_count = 0x40;
// A real timer loads a written count within a clock tick; ports that never answer read all ones,
// which looks like a null count for ever.
constexpr uint32_t pit_latch_tries = 1000;

uint64_t rotate_xor(uint64_t hash, const void* data, uint64_t words)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < words; ++i) {
        uint64_t word;
        __builtin_memcpy(&word, bytes + 8 * i, 8);
        hash = ((hash >> 7) | (hash << 57)) ^ word;
    }
    return hash;
}

bool rdrand_value(uint64_t& value)
{
    for (int i = 0; i < rdrand_tries; ++i) {
        if (rdrand64(&value))
            return true;
    }
    return false;
}

// The UEFI road never fills the port table; the native instructions reach the timer there.
// 0 when no valid count was latched: the other inputs of the hash stand alone then.
uint16_t pit_count()
{
    uint8_t (*in)(uint16_t) = port_io_table.in_byte ? port_io_table.in_byte : native_in_byte;
    void (*out)(uint8_t, uint16_t) = port_io_table.out_byte ? port_io_table.out_byte : native_out_byte;
    for (uint32_t tries = 0; tries < pit_latch_tries; ++tries) {
        out(pit_read_back_counter0, pit_command);
        const uint8_t status = in(pit_channel0);
        const uint8_t low = in(pit_channel0);
        const uint8_t high = in(pit_channel0);
        if (!(status & pit_status_null_count))
            return static_cast<uint16_t>(high << 8 | low);
    }
    return 0;
}

} // namespace

uint64_t kaslr_entropy()
{
    uint64_t hash = rotate_xor(0, version_banner, (sizeof(version_banner) - 1) / 8);
    hash = rotate_xor(hash, active_boot_params, sizeof(boot_params) / 8);
    bool mixed = false;
    uint64_t random;
    if (cpu_has_feature(feature_rdrand) && rdrand_value(random)) {
        hash ^= random;
        mixed = true;
    }
    if (cpu_has_feature(feature_tsc)) {
        hash ^= rdtsc();
        mixed = true;
    }
    if (!mixed)
        hash ^= pit_count();
    const unsigned __int128 product = static_cast<unsigned __int128>(hash) * mix_multiplier;
    return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}
