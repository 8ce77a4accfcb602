// What the stub passes on from the firmware: the random-seed table, the Secure Boot state and the
// memory-overwrite request, and the TPM event-log table.
#include <cstring>

#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::console_text;
using fake_uefi::fw;

// Checks what the stub makes of firmware state: the seed table, the Secure Boot mode, the
// memory-overwrite request and the copied TPM event log. A test prepares variables, protocols,
// tables or scripted statuses in the fake firmware, calls one stub function, and then looks at the
// installed table, the console text and the pools still held. The installed() helpers find a table
// by its GUID and give null when there is none. The expected log sizes come from event logs put
// together byte by byte with log_builder.
const std::u16string RANDOM_SEED = u"RandomSeed";

// The size counts the bytes in bits and leaves out its own 4, so a table takes 4 + size bytes of
// pool.
struct seed_table {
    uint32_t size;
    uint8_t bits[];
};

class SeedTable : public StubTest {
protected:
    seed_table* installed() { return static_cast<seed_table*>(fake_uefi::table(RANDOM_SEED_TABLE_GUID)); }
    // An earlier stage's table, from pool memory as such a stage would allocate it.
    seed_table* earlier(uint32_t size, uint8_t fill)
    {
        seed_table* t = nullptr;
        EXPECT_EQ(efi_bs()->AllocatePool(EfiACPIReclaimMemory, 4 + size, reinterpret_cast<void**>(&t)), EFI_SUCCESS);
        t->size = size;
        std::memset(t->bits, fill, size);
        fake_uefi::add_table(RANDOM_SEED_TABLE_GUID, t);
        fw().calls.clear();
        return t;
    }
};

TEST_F(SeedTable, NothingToGiveInstallsNothing)
{
    // Having no source at all is an ordinary state: the call reports it before allocating anything
    // and prints no warning.
    EXPECT_EQ(efi_install_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u);
    EXPECT_EQ(console_text(), "");
}

TEST_F(SeedTable, RngThenVariableThenEarlierTable)
{
    fake_uefi::add_rng();
    fake_uefi::set_variable(RANDOM_SEED, RANDOM_SEED_TABLE_GUID, 7, std::vector<uint8_t>(64, 0xaa));
    seed_table* old = earlier(16, 0xbb);
    std::vector<uint8_t> old_bytes(16, 0xbb);
    ASSERT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    seed_table* t = installed();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->size, 112u);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(t->bits[i], 0x10 + i);
    for (int i = 32; i < 96; i++)
        EXPECT_EQ(t->bits[i], 0xaa);
    for (int i = 96; i < 112; i++)
        EXPECT_EQ(t->bits[i], 0xbb);
    EXPECT_EQ(fake_uefi::find_variable(RANDOM_SEED, RANDOM_SEED_TABLE_GUID), nullptr) << "consumed";
    EXPECT_EQ(fw().pools.count(old), 0u) << "the earlier table is freed";
    EXPECT_EQ(fw().pools[t].type, EfiACPIReclaimMemory);
    EXPECT_EQ(console_text(), "");
}

TEST_F(SeedTable, RawAlgorithmRefusedFallsBackToTheDefault)
{
    auto* rng = fake_uefi::add_rng();
    rng->raw_supported = false;
    ASSERT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(rng->calls, (std::vector<std::string>{"raw,32", "default,32"}));
    EXPECT_EQ(installed()->size, 32u);
}

TEST_F(SeedTable, UndeletableVariableIsWipedNotUsed)
{
    fake_uefi::add_rng();
    fake_uefi::set_variable(RANDOM_SEED, RANDOM_SEED_TABLE_GUID, 7, std::vector<uint8_t>(64, 0xcc));
    fw().script["SetVariable"] = {EFI_WRITE_PROTECTED};
    ASSERT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    seed_table* t = installed();
    ASSERT_EQ(t->size, 32u);
    for (int i = 32; i < 96; i++)
        ASSERT_EQ(t->bits[i], 0) << i;
}

TEST_F(SeedTable, LargeEarlierTableIsReplacedNotTakenOver)
{
    fake_uefi::add_rng();
    seed_table* old = earlier(600, 0xdd);
    ASSERT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed()->size, 32u);
    EXPECT_EQ(fw().pools.count(old), 1u) << "neither read nor freed";
    EXPECT_EQ(old->bits[0], 0xdd);
}

TEST_F(SeedTable, NothingObtainedKeepsTheEarlierTable)
{
    auto* rng = fake_uefi::add_rng();
    rng->script = {EFI_DEVICE_ERROR};
    seed_table* old = earlier(16, 0xee);
    EXPECT_EQ(efi_install_seed_table(), EFI_DEVICE_ERROR);
    EXPECT_EQ(installed(), old);
    EXPECT_EQ(old->bits[0], 0xee);
    EXPECT_EQ(console_text(), log_line("\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n") +
                                  "EFI stub: WARNING: Retaining bootloader-supplied seed only");
    EXPECT_EQ(fake_uefi::pool_count(EfiACPIReclaimMemory), 1u) << "the new allocation is freed";
}

TEST_F(SeedTable, AllocationFailureWarns)
{
    fake_uefi::add_rng();
    fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_install_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console_text(), log_line("\0014WARNING: Failed to allocate memory for RNG seed.\n"));
}

TEST_F(SeedTable, RngFillIsEightBytesOfTheDefaultAlgorithm)
{
    uint64_t seed = 0;
    EXPECT_EQ(efi_rng_fill(8, &seed), EFI_NOT_FOUND);
    EXPECT_EQ(seed, 0u);
    auto* rng = fake_uefi::add_rng();
    EXPECT_EQ(efi_rng_fill(8, &seed), EFI_SUCCESS);
    EXPECT_EQ(seed, 0x1716151413121110u);
    EXPECT_EQ(rng->calls, (std::vector<std::string>{"default,8"}));
}

class SecureBoot : public StubTest {
protected:
    void set(const std::u16string& name, const EFI_GUID& guid, uint8_t value, uint32_t attributes = 6)
    {
        fake_uefi::set_variable(name, guid, attributes, {value});
    }
};

TEST_F(SecureBoot, ModeFromTheVariables)
{
    struct row {
        int secure_boot, setup_mode, mok; // -1: absent
        uint32_t mok_attributes;
        efi_secureboot_mode mode;
        const char* message;
    } rows[] = {
        {-1, -1, -1, 0, efi_secureboot_mode_disabled, ""},
        {0, 0, -1, 0, efi_secureboot_mode_disabled, ""},
        {1, 1, -1, 0, efi_secureboot_mode_disabled, ""},
        {1, 0, -1, 0, efi_secureboot_mode_enabled, "\0016UEFI Secure Boot is enabled.\n"},
        {1, -1, -1, 0, efi_secureboot_mode_enabled, "\0016UEFI Secure Boot is enabled.\n"},
        {1, 0, 1, 6, efi_secureboot_mode_disabled, ""},
        {1, 0, 1, 7, efi_secureboot_mode_enabled, "\0016UEFI Secure Boot is enabled.\n"},
        {1, 0, 0, 6, efi_secureboot_mode_enabled, "\0016UEFI Secure Boot is enabled.\n"},
    };
    for (const auto& r : rows) {
        SetUp();
        if (r.secure_boot >= 0)
            set(u"SecureBoot", EFI_GLOBAL_VARIABLE, static_cast<uint8_t>(r.secure_boot));
        if (r.setup_mode >= 0)
            set(u"SetupMode", EFI_GLOBAL_VARIABLE, static_cast<uint8_t>(r.setup_mode));
        if (r.mok >= 0)
            set(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, static_cast<uint8_t>(r.mok), r.mok_attributes);
        EXPECT_EQ(efi_query_secure_boot_mode(), r.mode) << r.secure_boot << r.setup_mode << r.mok;
        EXPECT_EQ(console_text(), r.message[0] ? log_line(r.message) : "");
    }
}

TEST_F(SecureBoot, UnreadableStateIsUnknown)
{
    // A read error is not the same as a missing variable: the first row above, with no variables,
    // counts as disabled, while an error gives unknown and a message.
    fw().script["GetVariable"] = {EFI_DEVICE_ERROR};
    EXPECT_EQ(efi_query_secure_boot_mode(), efi_secureboot_mode_unknown);
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Could not determine UEFI Secure Boot status.\n"));
}

TEST_F(SecureBoot, MemoryOverwriteRequestedWhereOffered)
{
    EXPECT_EQ(efi_request_memory_overwrite(), EFI_NOT_FOUND);
    EXPECT_TRUE(fw().variable_writes.empty());
    fake_uefi::set_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, 7, {0});
    EXPECT_EQ(efi_request_memory_overwrite(), EFI_SUCCESS);
    const auto* v = fake_uefi::find_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attributes, 7u);
    EXPECT_EQ(v->data, std::vector<uint8_t>{1});
}

// Crypto-agile logs for the TPM table tests.
struct log_builder {
    std::vector<uint8_t> bytes;
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) { u8(v & 0xff), u8(v >> 8); }
    void u32(uint32_t v) { u16(v & 0xffff), u16(v >> 16); }
    void id_event(const std::vector<std::pair<uint16_t, uint16_t>>& algs)
    {
        u32(0), u32(3);
        bytes.insert(bytes.end(), 20, 0);
        u32(static_cast<uint32_t>(16 + 4 + 4 + 4 + 4 * algs.size() + 1));
        const char sig[16] = "Spec ID Event03";
        bytes.insert(bytes.end(), sig, sig + 16);
        u32(0), u8(0), u8(2), u8(0), u8(2);
        u32(static_cast<uint32_t>(algs.size()));
        for (auto& a : algs)
            u16(a.first), u16(a.second);
        u8(0);
    }
    size_t event2(uint32_t pcr, uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>>& digests, uint32_t data)
    {
        size_t at = bytes.size();
        u32(pcr), u32(type), u32(static_cast<uint32_t>(digests.size()));
        for (auto& d : digests) {
            u16(d.first);
            bytes.insert(bytes.end(), d.second, 0x11);
        }
        u32(data);
        bytes.insert(bytes.end(), data, 0x22);
        return at;
    }
};

// Packed, the header is 9 bytes and the log follows directly at offset 9. Without the attribute
// the struct would be padded to 12.
struct tpm_table {
    uint32_t size, final_events_preboot_size;
    uint8_t version;
} __attribute__((packed));

class TpmLog : public StubTest {
protected:
    const tpm_table* installed() { return static_cast<const tpm_table*>(fake_uefi::table(TPM_EVENT_LOG_TABLE_GUID)); }
};

const std::vector<std::pair<uint16_t, uint16_t>> sha1_sha256 = {{4, 20}, {0xb, 32}};

TEST_F(TpmLog, NoProtocolNoTable)
{
    efi_publish_tpm_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u);
    EXPECT_EQ(console_text(), "");
}

TEST_F(TpmLog, CryptoAgileLogCopiedUpToTheEndOfTheLastEvent)
{
    auto* tpm = fake_uefi::add_tcg2();
    log_builder b;
    b.id_event(sha1_sha256);
    size_t last = b.event2(9, 6, {{4, 20}, {0xb, 32}}, 10);
    tpm->log = b.bytes;
    tpm->log.insert(tpm->log.end(), 100, 0xff); // free space after the last event
    tpm->last_entry_offset = last;
    efi_publish_tpm_event_log();
    const tpm_table* t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 2);
    EXPECT_EQ(t->size, last + 82) << "12 + (2 + 20) + (2 + 32) + 4 + 10";
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(t) + 9, b.bytes.data(), t->size), 0);
    const uint8_t* tail = reinterpret_cast<const uint8_t*>(t) + 9 + t->size;
    EXPECT_EQ(tail[0] | tail[1] | tail[2], 0);
    EXPECT_EQ(fw().pools[const_cast<tpm_table*>(t)].size, 12 + t->size);
    EXPECT_EQ(fw().pools[const_cast<tpm_table*>(t)].type, EfiACPIReclaimMemory);
}

TEST_F(TpmLog, LastEventWithAnotherDigestCountIsLeftOut)
{
    auto* tpm = fake_uefi::add_tcg2();
    log_builder b;
    b.id_event(sha1_sha256);
    size_t last = b.event2(9, 6, {{0xb, 32}}, 4);
    tpm->log = b.bytes;
    tpm->last_entry_offset = last;
    efi_publish_tpm_event_log();
    EXPECT_EQ(installed()->size, last);
}

TEST_F(TpmLog, Tcg12OnlyFirmware)
{
    auto* tpm = fake_uefi::add_tcg2();
    tpm->agile = false;
    log_builder b;
    b.u32(0), b.u32(8);
    b.bytes.insert(b.bytes.end(), 20, 0x33);
    b.u32(5);
    b.bytes.insert(b.bytes.end(), 5, 0x44);
    size_t last = b.bytes.size();
    b.u32(9), b.u32(6);
    b.bytes.insert(b.bytes.end(), 20, 0x55);
    b.u32(7);
    b.bytes.insert(b.bytes.end(), 7, 0x66);
    tpm->log = b.bytes;
    tpm->last_entry_offset = last;
    efi_publish_tpm_event_log();
    const tpm_table* t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 1);
    EXPECT_EQ(t->size, last + 32 + 7);
    EXPECT_EQ(t->final_events_preboot_size, 0u);
}

TEST_F(TpmLog, LastEntryOutsideTheLogOrASizeThatOverflowsIsRefused)
{
    // The firmware's memory before the log holds zeros; the log is one TCG 1.2 event of 7 bytes.
    // A last entry below the start would count a size that wraps (44 below with a zero event size:
    // 2^64 - 12, an allocation of nothing and a copy of nearly everything); an event size that
    // 32-bit arithmetic or the table's 32-bit size cannot hold is refused the same way.
    struct {
        const char* what;
        bool agile;
        uint64_t last;       // from the log's start
        uint32_t event_size; // of the TCG 1.2 event at the log's start
        int64_t size;        // of the table, -1: refused
    } cases[] = {
        {"last entry 44 bytes below the start", false, uint64_t(-44), 7, -1},
        {"last entry two bytes below the start", false, uint64_t(-2), 7, -1},
        {"crypto-agile, last entry 12 bytes below the start", true, uint64_t(-12), 7, -1},
        {"event size that wraps with its head", false, 0, 0xffffffe0, -1},
        {"largest event size", false, 0, 0xffffffff, -1},
        {"last entry at the start", false, 0, 7, 32 + 7},
    };
    for (const auto& c : cases) {
        SetUp();
        auto* tpm = fake_uefi::add_tcg2();
        tpm->agile = c.agile;
        log_builder b;
        b.bytes.assign(64, 0);
        if (c.agile)
            b.id_event(sha1_sha256);
        else {
            b.u32(0), b.u32(8);
            b.bytes.insert(b.bytes.end(), 20, 0x33);
            b.u32(c.event_size);
            b.bytes.insert(b.bytes.end(), 7, 0x44);
        }
        tpm->log = b.bytes;
        tpm->log_start = 64;
        tpm->last_entry_offset = c.last;
        efi_publish_tpm_event_log();
        if (c.size < 0) {
            EXPECT_EQ(installed(), nullptr) << c.what;
            EXPECT_EQ(fake_uefi::count_calls("AllocatePool"), 0u) << c.what;
            EXPECT_EQ(console_text(), log_line("\0013ERROR: Unable to allocate memory for event log\n")) << c.what;
            continue;
        }
        ASSERT_NE(installed(), nullptr) << c.what;
        EXPECT_EQ(installed()->size, uint64_t(c.size)) << c.what;
        EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(installed()) + 9, b.bytes.data() + 64, c.size), 0);
    }
}

TEST_F(TpmLog, FinalEventsCountedUpToTheFirstMalformedOne)
{
    auto* tpm = fake_uefi::add_tcg2();
    log_builder b;
    b.id_event(sha1_sha256);
    tpm->log = b.bytes;
    tpm->last_entry_offset = ~0ull; // empty log: last entry 0
    log_builder f;
    f.u32(1), f.u32(0), f.u32(3), f.u32(0); // version, nr_events (u64 each)
    size_t first = f.bytes.size();
    f.event2(1, 5, sha1_sha256, 3);
    size_t first_size = f.bytes.size() - first;
    f.event2(1, 5, {{0x12, 48}, {0xb, 32}}, 3); // unknown algorithm
    f.event2(1, 5, {{4, 20}, {0xb, 32}}, 3);
    fake_uefi::add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, f.bytes.data());
    efi_publish_tpm_event_log();
    const tpm_table* t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 0u) << "an empty log still gets a table";
    EXPECT_EQ(t->final_events_preboot_size, first_size);
}

TEST_F(TpmLog, CcProtocolOnlyWithoutTpm)
{
    auto* cc = fake_uefi::add_cc_measurement();
    log_builder b;
    b.id_event({{0xc, 48}});
    size_t last = b.event2(2, 6, {{0xc, 48}}, 1);
    cc->log = b.bytes;
    cc->last_entry_offset = last;
    efi_publish_tpm_event_log();
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->size, last + 12 + 50 + 4 + 1);
}

TEST_F(TpmLog, AllocationFailureIsReported)
{
    auto* tpm = fake_uefi::add_tcg2();
    log_builder b;
    b.id_event(sha1_sha256);
    tpm->log = b.bytes;
    tpm->last_entry_offset = 0;
    fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    efi_publish_tpm_event_log();
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Unable to allocate memory for event log\n"));
}

} // namespace
