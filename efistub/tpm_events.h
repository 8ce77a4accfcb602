// Sizes of TPM event-log entries: TCG 1.2 events and crypto-agile events, whose digest sizes come
// from the log's "Spec ID Event03" header event.
#pragma once

#include <stdint.h>

struct efi_tcg2_final_events_table {
    uint64_t version;
    uint64_t nr_events;
};
static_assert(sizeof(efi_tcg2_final_events_table) == 16);

// 32-byte head of a TCG 1.2 event plus its data.
[[nodiscard]] uint64_t tpm_event1_size(uint64_t event);
// Size of the crypto-agile event at event, judged by the "Spec ID Event03" header event at the log's
// start; 0 when the log has no valid header event, the event names an unknown algorithm or is a zero
// event.
[[nodiscard]] uint64_t tpm_event2_size(uint64_t event, uint64_t log);
