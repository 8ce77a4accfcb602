// Tagged-event measurements into PCR 9, through the TPM 2.0 protocol or, without one, through the
// confidential-computing measurement protocol.
#include "efistub/stub.h"
#include "lib/string.h"

namespace {

// Has the firmware hash a memory range, extend a measurement register with the digest and log a
// tagged event for it. The caller's event number indexes tagged_event_table, so the table's order
// must match the EFI_EVENT_ constants. One record layout serves both protocols, and the record is
// freed after the call.
struct tagged_event_desc {
    uint32_t pcr;
    uint32_t event_id;
    uint32_t description_length;
    char description[52];
};

// The lengths count the closing zero: "Ravex initrd" has 12 characters, hence 13.
constexpr tagged_event_desc tagged_event_table[] = {
    {9, 0x8f3b22ec, 13, "Ravex initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

constexpr uint32_t EV_EVENT_TAG = 6;
// Header size, version, register index and event type: 4 + 2 + 4 + 4 bytes.
constexpr uint32_t EVENT_HEADER_SIZE = 14;
constexpr uint32_t TAGGED_EVENT_HEAD = 8; // taggedEventID, taggedEventDataSize

} // namespace

EFI_STATUS efi_log_tagged_measurement(uint64_t address, uint64_t size, uint32_t event)
{
    const tagged_event_desc& desc = tagged_event_table[event];
    EFI_BOOT_SERVICES* bs = efi_bs();
    uint32_t pcr = desc.pcr;
    EFI_STATUS status = EFI_SUCCESS;

    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
    (void)bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2));
    if (!tcg2) {
        (void)bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&cc));
        if (!cc)
            return EFI_UNSUPPORTED;
        status = cc->MapPcrToMrIndex(cc, desc.pcr, &pcr);
    }

    uint32_t record_size = sizeof(uint32_t) + EVENT_HEADER_SIZE + TAGGED_EVENT_HEAD + desc.description_length;
    EFI_TCG2_EVENT* record = nullptr;
    if (status == EFI_SUCCESS)
        status = bs->AllocatePool(EfiLoaderData, record_size, reinterpret_cast<void**>(&record));
    if (status == EFI_SUCCESS) {
        record->Size = record_size;
        record->Header.HeaderSize = EVENT_HEADER_SIZE;
        record->Header.HeaderVersion = 1;
        record->Header.PCRIndex = pcr;
        record->Header.EventType = EV_EVENT_TAG;
        memcpy(record->Event, &desc.event_id, sizeof desc.event_id);
        memcpy(record->Event + 4, &desc.description_length, sizeof desc.description_length);
        memcpy(record->Event + TAGGED_EVENT_HEAD, desc.description, desc.description_length);
        status = tcg2 ? tcg2->HashLogExtendEvent(tcg2, 0, address, size, record)
                      : cc->HashLogExtendEvent(cc, 0, address, size, record);
        (void)bs->FreePool(record);
    }
    if (status != EFI_SUCCESS)
        efi_stub_log("\0014WARNING: Failed to measure data for event %d: 0x%lx\n", event, status);
    return status;
}
