#include "efistub/tpm_events.h"

#include "efistub/stub.h"
#include "lib/string.h"

namespace {

constexpr uint32_t EVENT1_HEAD = 32;
constexpr uint32_t EVENT2_HEAD = 12;
constexpr uint32_t EV_NO_ACTION = 3;
constexpr char ID_EVENT_SIGNATURE[16] = "Spec ID Event03";
// Offsets inside the "Spec ID Event03" header event's data.
constexpr uint32_t ID_EVENT_NUM_ALGS = 24;
constexpr uint32_t ID_EVENT_ALGS = 28;

template <typename T> [[nodiscard]] T load(uint64_t address)
{
    T value;
    // Copied as bytes because entries of varying length leave later fields at any alignment.
    memcpy(&value, efi_ptr<void>(address), sizeof value);
    return value;
}

// Number of algorithms of a valid "Spec ID Event03" header event at log, else 0.
uint32_t id_event_algorithms(uint64_t log)
{
    if (load<uint32_t>(log) != 0 || load<uint32_t>(log + 4) != EV_NO_ACTION)
        return 0;
    for (uint32_t i = 0; i < 20; i++)
        if (load<uint8_t>(log + 8 + i))
            return 0;
    uint64_t data = log + EVENT1_HEAD;
    if (memcmp(efi_ptr<void>(data), ID_EVENT_SIGNATURE, sizeof ID_EVENT_SIGNATURE))
        return 0;
    return load<uint32_t>(data + ID_EVENT_NUM_ALGS);
}

} // namespace

uint64_t tpm_event1_size(uint64_t event) { return EVENT1_HEAD + uint64_t(load<uint32_t>(event + 28)); }

uint64_t tpm_event2_size(uint64_t event, uint64_t log)
{
    uint32_t algorithms = id_event_algorithms(log);
    uint32_t count = load<uint32_t>(event + 8);
    if (algorithms == 0 || algorithms != count)
        return 0;
    uint64_t list = log + EVENT1_HEAD + ID_EVENT_ALGS;
    uint64_t position = event + EVENT2_HEAD;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t id = load<uint16_t>(position);
        uint32_t j = 0;
        while (j < algorithms && load<uint16_t>(list + 4 * j) != id)
            j++;
        if (j == algorithms)
            return 0;
        position += 2 + load<uint16_t>(list + 4 * j + 2);
    }
    uint32_t data_size = load<uint32_t>(position);
    if (data_size == 0 && load<uint32_t>(event + 4) == 0)
        return 0;
    return position + 4 + data_size - event;
}
