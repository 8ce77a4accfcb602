// Fuzz target of the TPM event-log readers: the log that the TCG2 protocol (crypto-agile or TCG 1.2
// format) or the CC measurement protocol hands over, with events built from the input (then at times
// corrupted) or raw bytes, its last entry at an event, anywhere in the log or below its start, and
// the final-events table; held to a plain, bounds-checked reference of the table the stub publishes.
// A firmware's events lie inside its log area, whose end the stub is not told: inputs whose events
// would run past the end of their buffer describe no firmware and are not run.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efistub/stub.h"
#include "tests/fakes/uefi/fake_protocols.h"
#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fakes/uefi/stub_start.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t U32_MAX = 0xffffffff;
constexpr uint32_t ID_LIST = 60; // the header event's algorithm list, from the log's start

// Reads of the reference: [at, at + n) must lie in b.
bool inside(const bytes& b, uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; }
uint32_t u32(const bytes& b, uint64_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t u16(const bytes& b, uint64_t at)
{
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// Size of the crypto-agile event at e of ev, judged by the header event at the start of log;
// nothing when a read would leave the buffers.
std::optional<uint64_t> event2_size(const bytes& ev, uint64_t e, const bytes& log)
{
    if (!inside(log, 0, ID_LIST) || !inside(ev, e, 12))
        return std::nullopt;
    static const char signature[16] = "Spec ID Event03";
    bool valid = u32(log, 0) == 0 && u32(log, 4) == 3 && std::memcmp(log.data() + 32, signature, 16) == 0;
    for (int i = 8; i < 28; i++)
        valid &= log[i] == 0;
    const uint32_t algorithms = valid ? u32(log, 56) : 0;
    if (algorithms && !inside(log, ID_LIST, 4ull * algorithms))
        return std::nullopt;
    const uint32_t count = u32(ev, e + 8);
    if (algorithms == 0 || algorithms != count)
        return 0;
    uint64_t at = e + 12;
    for (uint32_t i = 0; i < count; i++) {
        if (!inside(ev, at, 2))
            return std::nullopt;
        uint32_t j = 0;
        while (j < algorithms && u16(log, ID_LIST + 4 * j) != u16(ev, at))
            j++;
        if (j == algorithms)
            return 0;
        at += 2 + u16(log, ID_LIST + 4 * j + 2);
    }
    if (!inside(ev, at, 4))
        return std::nullopt;
    const uint32_t data = u32(ev, at);
    if (data == 0 && u32(ev, e + 4) == 0)
        return 0;
    return at + 4 + data - e;
}

struct algorithm {
    uint16_t id, digest_size;
};

void put32(bytes& b, uint32_t v)
{
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
}
void put16(bytes& b, uint16_t v)
{
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2);
}

std::vector<algorithm> algorithms(FuzzedDataProvider& in)
{
    static constexpr algorithm KNOWN[] = {{4, 20}, {0xb, 32}, {0xc, 48}, {0xd, 64}, {0x12, 32}};
    std::vector<algorithm> list(in.ConsumeIntegralInRange<size_t>(in.ConsumeBool() ? 1 : 0, 4));
    for (auto& a : list)
        a = in.ConsumeIntegralInRange<int>(0, 3)
                ? in.PickValueInArray(KNOWN)
                : algorithm{in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegralInRange<uint16_t>(0, 80)};
    return list;
}

void header_event(bytes& b, const std::vector<algorithm>& list)
{
    put32(b, 0), put32(b, 3);
    b.insert(b.end(), 20, 0);
    put32(b, static_cast<uint32_t>(28 + 4 * list.size() + 1));
    static const char signature[16] = "Spec ID Event03";
    b.insert(b.end(), signature, signature + 16);
    put32(b, 0), put32(b, 0x02000200);
    put32(b, static_cast<uint32_t>(list.size()));
    for (const auto& a : list)
        put16(b, a.id), put16(b, a.digest_size);
    b.push_back(0);
}

// One crypto-agile event (digests mostly of the listed algorithms) or one TCG 1.2 event.
void event(FuzzedDataProvider& in, bytes& b, const std::vector<algorithm>& list, bool agile)
{
    put32(b, in.ConsumeIntegralInRange<uint32_t>(0, 23));
    put32(b, in.ConsumeIntegralInRange<int>(0, 7) ? in.ConsumeIntegralInRange<uint32_t>(0, 12) : 0);
    if (agile) {
        const bool listed = in.ConsumeIntegralInRange<int>(0, 7) != 0;
        const uint32_t count = listed ? static_cast<uint32_t>(list.size()) : in.ConsumeIntegralInRange<uint32_t>(0, 5);
        put32(b, count);
        for (uint32_t i = 0; i < count; i++) {
            const algorithm a = i < list.size() && listed ? list[i] : algorithm{in.ConsumeIntegral<uint16_t>(), 8};
            put16(b, a.id);
            b.insert(b.end(), a.digest_size, 0x11);
        }
    } else {
        b.insert(b.end(), 20, 0x33);
    }
    const uint32_t data = in.ConsumeIntegralInRange<int>(0, 7) ? in.ConsumeIntegralInRange<uint32_t>(0, 64)
                                                               : in.ConsumeIntegral<uint32_t>();
    put32(b, data);
    b.insert(b.end(), data < 64 ? data : 64, 0x22);
}

// A log: events built from the input (their starts kept), now and then a few bytes changed, or raw.
bytes build_log(FuzzedDataProvider& in, bool agile, const std::vector<algorithm>& list, std::vector<uint64_t>& starts)
{
    bytes b;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 512));
    if (agile)
        header_event(b, list);
    else
        event(in, b, list, false);
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 6); n > 0; n--) {
        starts.push_back(b.size());
        event(in, b, list, agile);
    }
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0 && !b.empty(); n--)
        b[in.ConsumeIntegralInRange<size_t>(0, b.size() - 1)] = in.ConsumeIntegral<uint8_t>();
    return b;
}

enum class source { tcg2, tcg2_tcg12_only, tcg2_agile_only, cc, none };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    stub_start_of_boot();
    auto& fw = fake_uefi::fw();
    const auto kind = static_cast<source>(in.ConsumeIntegralInRange<int>(0, 4));

    // The log as the firmware keeps it: other memory first, then the log area.
    const std::vector<algorithm> list = algorithms(in);
    const bool agile_log = kind != source::tcg2_tcg12_only && in.ConsumeIntegralInRange<int>(0, 7) != 0;
    std::vector<uint64_t> starts;
    const bytes before(in.ConsumeIntegralInRange<size_t>(0, 64), in.ConsumeIntegral<uint8_t>());
    const bytes area = build_log(in, agile_log, list, starts);
    uint64_t last = ~0ull; // none
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        break;
    case 1:
        last = 0;
        break;
    case 2:
        last = area.empty() ? 0 : in.ConsumeIntegralInRange<uint64_t>(0, area.size() - 1);
        break;
    case 3:
        last = uint64_t(0) - in.ConsumeIntegralInRange<uint64_t>(2, 64); // below the log's start
        break;
    default:
        if (!starts.empty())
            last = starts[in.ConsumeIntegralInRange<size_t>(0, starts.size() - 1)];
        break;
    }

    // The final-events table: its count, then events of the same kind as the log's.
    bytes final_table;
    const bool with_final = in.ConsumeBool();
    if (with_final) {
        std::vector<uint64_t> unused;
        const bytes events = build_log(in, true, list, unused);
        const uint64_t version = 1,
                       count = in.ConsumeIntegralInRange<int>(0, 3) ? unused.size() : in.ConsumeIntegral<uint64_t>();
        final_table.insert(final_table.end(), reinterpret_cast<const uint8_t*>(&version),
                           reinterpret_cast<const uint8_t*>(&version) + 8);
        final_table.insert(final_table.end(), reinterpret_cast<const uint8_t*>(&count),
                           reinterpret_cast<const uint8_t*>(&count) + 8);
        // The table holds the events after the header event (61 bytes and 4 per algorithm).
        const size_t id_event = 61 + 4 * list.size();
        const size_t skip = events.size() >= id_event ? id_event : 0;
        final_table.insert(final_table.end(), events.begin() + skip, events.end());
    }

    bytes* log = nullptr;
    uint64_t* last_entry_offset = nullptr;
    uint64_t* log_start = nullptr;
    EFI_GUID final_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
    if (kind == source::cc) {
        auto* cc = fake_uefi::add_cc_measurement();
        log = &cc->log, last_entry_offset = &cc->last_entry_offset, log_start = &cc->log_start;
        final_guid = EFI_CC_FINAL_EVENTS_TABLE_GUID;
    } else if (kind != source::none) {
        auto* tpm = fake_uefi::add_tcg2();
        tpm->agile = kind != source::tcg2_tcg12_only;
        tpm->tcg12 = kind != source::tcg2_agile_only;
        log = &tpm->log, last_entry_offset = &tpm->last_entry_offset, log_start = &tpm->log_start;
    }
    if (log) {
        *log = before;
        log->insert(log->end(), area.begin(), area.end());
        *log_start = before.size();
        *last_entry_offset = last;
    }
    if (with_final)
        fake_uefi::add_table(final_guid, final_table.data());
    const bool pool_fails = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const bool install_fails = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    if (pool_fails)
        fw.script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    if (install_fails)
        fw.script["InstallConfigurationTable"] = {EFI_OUT_OF_RESOURCES};

    // The reference. The log the protocol gives: crypto-agile when offered and found, else TCG 1.2
    // (TCG2 only); none without a protocol, a format or a log.
    const bool has_log = log && !log->empty();
    uint8_t version = 0;
    if (kind == source::cc || kind == source::tcg2 || kind == source::tcg2_agile_only)
        version = has_log ? 2 : 0;
    if (version == 0 && (kind == source::tcg2 || kind == source::tcg2_tcg12_only))
        version = 1;
    const uint64_t location = has_log ? reinterpret_cast<uint64_t>(log->data()) + before.size() : 0;
    const uint64_t last_entry = last == ~0ull || !has_log ? 0 : location + last;
    bool published = version != 0 && location != 0, refused = false;
    uint64_t log_size = 0;
    if (published && last_entry != 0) {
        if (last_entry < location) {
            refused = true;
        } else {
            const uint64_t offset = last_entry - location;
            std::optional<uint64_t> last_size;
            if (version == 1 && inside(area, offset, 32))
                last_size = 32 + uint64_t(u32(area, offset + 28));
            else if (version == 2)
                last_size = event2_size(area, offset, area);
            if (!last_size)
                return 0;
            refused = offset > U32_MAX || *last_size > U32_MAX - offset;
            log_size = offset + *last_size;
            if (!refused && log_size > area.size())
                return 0; // the copy would leave the log area
        }
    }
    uint32_t preboot = 0;
    if (published && version == 2 && with_final) {
        uint64_t count = 0;
        std::memcpy(&count, final_table.data() + 8, 8);
        uint64_t at = 16;
        for (int32_t i = 0; count != 0 && i < static_cast<int32_t>(count); i++) {
            const std::optional<uint64_t> event = event2_size(final_table, at, area);
            if (!event)
                return 0;
            if (*event == 0 || *event > U32_MAX - preboot)
                break;
            preboot += static_cast<uint32_t>(*event);
            at += *event;
        }
    }

    efi_publish_tpm_event_log();

    const auto* table = static_cast<const uint8_t*>(fake_uefi::table(TPM_EVENT_LOG_TABLE_GUID));
    const bool message = fake_uefi::console_text().find("Unable to allocate memory for event log") != std::string::npos;
    FUZZ_CHECK(fw.bad_frees.empty());
    if (!published) {
        FUZZ_CHECK(!table && !message && fake_uefi::count_calls("AllocatePool") == 0);
        return 0;
    }
    if (refused || pool_fails) {
        FUZZ_CHECK(!table && message);
        FUZZ_CHECK(refused == (fake_uefi::count_calls("AllocatePool") == 0));
        return 0;
    }
    FUZZ_CHECK(!message);
    if (install_fails) {
        FUZZ_CHECK(!table && fake_uefi::pool_count(EfiACPIReclaimMemory) == 0);
        return 0;
    }
    FUZZ_CHECK(table);
    uint32_t stored_size, stored_preboot;
    std::memcpy(&stored_size, table, 4);
    std::memcpy(&stored_preboot, table + 4, 4);
    FUZZ_CHECK(stored_size == log_size && stored_preboot == preboot && table[8] == version);
    FUZZ_CHECK(log_size == 0 || std::memcmp(table + 9, area.data(), log_size) == 0);
    FUZZ_CHECK(table[9 + log_size] == 0 && table[10 + log_size] == 0 && table[11 + log_size] == 0);
    FUZZ_CHECK(fw.pools.at(const_cast<uint8_t*>(table)).size == 12 + log_size);
    return 0;
}
