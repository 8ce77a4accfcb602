// Report of what a UEFI boot hands over beyond the configuration-table list: the firmware memory
// map named in efi_info, the TPM event-log table's PCR 9 tagged events, and the random-seed table.
#include "testkernel/tk.h"

namespace {

// Prints three things taken from firmware memory: the descriptors of the memory map, selected TPM
// log events and the size of the random seed. The memory map is reached from the boot-parameter
// page, the other two by a GUID search in the system table's configuration tables. The caller has
// already matched the system table's signature, which the search relies on and does not repeat.
constexpr uint32_t MAX_DESCRIPTORS = 512;
constexpr uint32_t MAX_EVENTS = 4096;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
constexpr uint32_t EV_EVENT_TAG = 6;

struct guid_bytes {
    uint8_t b[16];
};
constexpr guid_bytes TPM_EVENT_LOG_TABLE = {
    {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr guid_bytes RANDOM_SEED_TABLE = {
    {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// Compares the raw GUID bytes of up to 64 entries of 24 bytes and returns the address stored
// behind the first match, or null, in which case the caller prints nothing for that table.
const uint8_t* find_table(const uint8_t* st, const guid_bytes& guid)
{
    uint64_t count = rd64(st, 104), tables = rd64(st, 112);
    for (uint64_t i = 0; i < count && i < 64; i++) {
        const uint8_t* t = phys_ptr(tables + 24 * i);
        bool same = true;
        for (int k = 0; k < 16; k++)
            same = same && t[k] == guid.b[k];
        if (same)
            return phys_ptr(rd64(t, 16));
    }
    return nullptr;
}

void report_memory_map(const uint8_t* bp)
{
    uint64_t map = rd32(bp, 0x1d0) | uint64_t(rd32(bp, 0x1dc)) << 32;
    uint32_t size = rd32(bp, 0x1d4), stride = rd32(bp, 0x1c8);
    // A zero stride, as when no map was passed, yields no descriptors instead of a division fault.
    // A partial descriptor at the end is dropped: size 100 with stride 48 gives 2.
    uint32_t n = stride ? size / stride : 0;
    tk_key_dec("efi_md_count", n);
    for (uint32_t i = 0; i < n && i < MAX_DESCRIPTORS; i++) {
        // Steps by the reported stride, because firmware may use descriptors larger than the
        // fields read here.
        const uint8_t* d = phys_ptr(map + uint64_t(i) * stride);
        tk_put("TK efi_md.");
        tk_put_dec(i);
        tk_put_char('=');
        tk_put_dec(rd32(d, 0));
        tk_put_char(',');
        tk_put_hex(rd64(d, 8));
        tk_put_char(',');
        tk_put_hex(rd64(d, 24));
        tk_line_end();
    }
}

void put_hex_bytes(const uint8_t* p, uint32_t n)
{
    const char* hex = "0123456789abcdef";
    for (uint32_t i = 0; i < n; i++) {
        tk_put_char(hex[p[i] >> 4]);
        tk_put_char(hex[p[i] & 15]);
    }
}

// Walks a crypto-agile log (its first event: the TCG 1.2 "Spec ID Event03" header event) and
// reports the PCR 9 tagged events.
void report_tpm_log(const uint8_t* table)
{
    uint32_t size = rd32(table, 0);
    uint8_t version = table[8];
    const uint8_t* log = table + 9;
    tk_put("TK tpm_log=");
    tk_put_dec(version);
    tk_put_char(',');
    tk_put_hex(size);
    tk_line_end();
    if (version != 2 || size < 32)
        return;
    // The first event has the old fixed layout: PCR, type, a 20-byte SHA-1 digest, then the data
    // size at offset 28 and the data at 32.
    uint32_t head_size = rd32(log, 28);
    const uint8_t* head = log + 32;
    uint32_t algs = head_size >= 28 ? rd32(head, 24) : 0;
    // The events in the newer format start right after the header event's data.
    uint32_t pos = 32 + head_size, found = 0;
    for (uint32_t e = 0; e < MAX_EVENTS && pos + 12 <= size; e++) {
        uint32_t pcr = rd32(log, pos), type = rd32(log, pos + 4), count = rd32(log, pos + 8);
        uint32_t p = pos + 12;
        const uint8_t* sha256 = nullptr;
        for (uint32_t d = 0; d < count && p + 2 <= size; d++) {
            uint16_t id = rd16(log, p);
            uint32_t len = 0, a = 0;
            // The header event lists pairs of algorithm ID and digest size from offset 28; this
            // looks up the size for the current digest.
            while (a < algs && rd16(head, 28 + 4 * a) != id)
                a++;
            // Without a known digest size the position of everything after it is unknown, so the
            // walk stops here.
            if (a == algs)
                return;
            len = rd16(head, 28 + 4 * a + 2);
            if (id == TPM_ALG_SHA256)
                sha256 = log + p + 2;
            p += 2 + len;
        }
        if (p + 4 > size)
            return;
        uint32_t data_size = rd32(log, p);
        const uint8_t* data = log + p + 4;
        // The first four data bytes are the tag printed below, hence the minimum size.
        if (pcr == 9 && type == EV_EVENT_TAG && sha256 && data_size >= 4) {
            tk_put("TK tpm_pcr9.");
            tk_put_dec(found++);
            tk_put_char('=');
            tk_put_hex(rd32(data, 0));
            tk_put_char(',');
            put_hex_bytes(sha256, 32);
            tk_line_end();
        }
        // With one SHA-256 digest, p is pos + 12 + 2 + 32 = pos + 46, so the next event starts at
        // pos + 50 + data_size.
        pos = p + 4 + data_size;
    }
}

} // namespace

void tk_report_efi_tables(const uint8_t* bp, const uint8_t* systab)
{
    report_memory_map(bp);
    if (const uint8_t* t = find_table(systab, TPM_EVENT_LOG_TABLE))
        report_tpm_log(t);
    if (const uint8_t* t = find_table(systab, RANDOM_SEED_TABLE))
        tk_key_dec("rng_seed_size", rd32(t, 0));
}
