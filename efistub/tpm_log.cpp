// The firmware's TPM event log copied into a configuration table for the kernel, with its format
// and the size of the final-events table's events at the time of the copy.
#include "efistub/stub.h"
#include "efistub/tpm_events.h"
#include "lib/string.h"

namespace {

// Packed so that sizeof is 9, the offset of log; with padding it would be 12 and the size sum
// below would change.
struct [[gnu::packed]] ravex_efi_tpm_eventlog {
    uint32_t size;
    uint32_t final_events_preboot_size;
    uint8_t version;
    uint8_t log[];
};
static_assert(offsetof(ravex_efi_tpm_eventlog, log) == 9);

// Zeroed bytes kept after the log copy: a 100-byte log gets 9 + 100 + 3 = 112 bytes.
constexpr uint32_t TAIL_BYTES = 3;

struct event_log_source {
    uint8_t version;
    EFI_PHYSICAL_ADDRESS location;
    EFI_PHYSICAL_ADDRESS last_entry;
    const efi_tcg2_final_events_table* final_events;
};

// Chooses TCG2 (crypto-agile, else TCG 1.2) or the CC measurement protocol; false when neither
// gives a log.
bool choose_source(event_log_source* src)
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    BOOLEAN truncated = 0;
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
    src->final_events = nullptr;
    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2)) == EFI_SUCCESS && tcg2) {
        if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &src->location, &src->last_entry, &truncated) ==
                EFI_SUCCESS &&
            src->location) {
            src->version = 2;
            src->final_events = static_cast<const efi_tcg2_final_events_table*>(
                efi_config_table_lookup(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
            return true;
        }
        src->version = 1;
        return tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &src->location, &src->last_entry,
                                 &truncated) == EFI_SUCCESS;
    }
    if (bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&cc)) == EFI_SUCCESS &&
        cc) {
        if (cc->GetEventLog(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &src->location, &src->last_entry, &truncated) !=
            EFI_SUCCESS)
            return false;
        src->version = 2;
        src->final_events =
            static_cast<const efi_tcg2_final_events_table*>(efi_config_table_lookup(EFI_CC_FINAL_EVENTS_TABLE_GUID));
        return true;
    }
    return false;
}

uint32_t final_events_size(const efi_tcg2_final_events_table* table, uint64_t log)
{
    if (!table || table->nr_events == 0)
        return 0;
    int32_t count = static_cast<int32_t>(table->nr_events);
    uint64_t position = efi_addr(table) + sizeof(efi_tcg2_final_events_table);
    uint32_t total = 0;
    for (int32_t i = 0; i < count; i++) {
        uint64_t size = tpm_event2_size(position, log);
        // An event the 32-bit total cannot hold ends the count like a malformed one.
        if (size == 0 || size > UINT32_MAX - total)
            break;
        total += static_cast<uint32_t>(size);
        position += size;
    }
    return total;
}

// Bytes from the log's start to the end of its last event; false for a last entry below the start
// or a log the table's 32-bit size cannot describe (the sum would wrap and the copy run wild).
bool log_size(const event_log_source& src, uint64_t* size)
{
    *size = 0;
    if (src.last_entry == 0)
        return true;
    if (src.last_entry < src.location)
        return false;
    const uint64_t offset = src.last_entry - src.location;
    const uint64_t last_size =
        src.version == 1 ? tpm_event1_size(src.last_entry) : tpm_event2_size(src.last_entry, src.location);
    if (offset > UINT32_MAX || last_size > UINT32_MAX - offset)
        return false;
    *size = offset + last_size;
    return true;
}

} // namespace

void efi_publish_tpm_event_log()
{
    event_log_source src = {0, 0, 0, nullptr};
    src.location = 0;
    src.last_entry = 0;
    if (!choose_source(&src) || src.location == 0)
        return;
    uint64_t size = 0;
    const bool sized = log_size(src, &size);
    EFI_BOOT_SERVICES* bs = efi_bs();
    ravex_efi_tpm_eventlog* table = nullptr;
    uint64_t table_size = sizeof(ravex_efi_tpm_eventlog) + size + TAIL_BYTES;
    if (!sized || bs->AllocatePool(EfiACPIReclaimMemory, table_size, reinterpret_cast<void**>(&table)) != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Unable to allocate memory for event log\n");
        return;
    }
    uint32_t preboot = src.version == 2 ? final_events_size(src.final_events, src.location) : 0;
    memset(table, 0, table_size);
    table->size = static_cast<uint32_t>(size);
    table->final_events_preboot_size = preboot;
    table->version = src.version;
    memcpy(table->log, efi_ptr<void>(src.location), size);
    if (bs->InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
        (void)bs->FreePool(table);
}
