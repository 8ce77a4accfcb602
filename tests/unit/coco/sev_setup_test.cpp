// SEV detection and set-up: no SEV, SEV, SEV-ES protocol negotiation, SEV-SNP with its CC blob,
// CPUID table, VMPL test and SVSM data, and the status answers for the UEFI stub.
#include <string.h>

#include "coco/cc_blob.h"
#include "coco_test.h"
#include "include/boot_params.h"
#include "include/phys.h"
#include "include/setup_data.h"

using coco_test::seen;

namespace {

// Places in the fake physical memory. The calling area has to start on a page boundary, which one
// of the SVSM cases breaks on purpose.
constexpr uint64_t PAGE = 0x10000;
constexpr uint64_t NODE = 0x11000;
constexpr uint64_t NODE2 = 0x11800;
constexpr uint64_t BLOB = 0x20000;
constexpr uint64_t CPUID_PAGE = 0x21000;
constexpr uint64_t SECRETS = 0x22000;
constexpr uint64_t CAA = 0x23000;

class SevSetup : public CocoTest {
protected:
    boot_params* page() { return phys_ptr<boot_params>(PAGE); }

    // A next of 0 ends the chain. Writing to an address in use replaces the node there, which lets
    // tests override the one that add_blob() places.
    void add_cc_node(uint64_t at, uint32_t blob_address, uint64_t next = 0)
    {
        cc_setup_data node{};
        node.next = next;
        node.type = SETUP_CC_BLOB;
        node.len = 4;
        node.cc_blob_address = blob_address;
        fake_phys::write(at, &node, sizeof(node));
    }

    // A blob with a CPUID page of count entries (leaf 0 announcing 0xd, 0x8000001f with SEV).
    cc_blob_sev_info* add_blob(uint32_t count = 3)
    {
        page()->hdr.setup_data = NODE;
        add_cc_node(NODE, BLOB);
        auto* blob = phys_ptr<cc_blob_sev_info>(BLOB);
        *blob = {CC_BLOB_SEV_HDR_MAGIC, 2, 0, SECRETS, 0x1000, 0, CPUID_PAGE, 0x1000, 0};
        auto* table = phys_ptr<snp_cpuid_table>(CPUID_PAGE);
        // The count may be larger than the three entries filled in below; the test for a full
        // table relies on that.
        table->count = count;
        table->fn[0] = {0, 0, 1, 0, 0xd, 0, 0, 0, 0};
        table->fn[1] = {0x80000000, 0, 1, 0, 0x80000021, 0, 0, 0, 0};
        // Tests find this entry by its index 2 when they look for the SVSM bit. The 51 in EBX is
        // the position of the encryption bit.
        table->fn[2] = {0x8000001f, 0, 1, 0, 0x3, 51, 0, 0, 0};
        return blob;
    }

    // These three fields are examined when the guest runs below VMPL 0. The blob from add_blob()
    // already points to this page, so the calls may come in either order.
    void secrets(uint64_t svsm_size, uint8_t vmpl, uint64_t caa)
    {
        fake_phys::write(SECRETS + SNP_SECRETS_SVSM_SIZE, &svsm_size, 8);
        fake_phys::write(SECRETS + SNP_SECRETS_SVSM_GUEST_VMPL, &vmpl, 1);
        fake_phys::write(SECRETS + SNP_SECRETS_SVSM_CAA, &caa, 8);
    }
};

TEST_F(SevSetup, NoSevOnAnyRecordedModelChangesNothingButTheBlobAddress)
{
    for (const char* model : {"qemu64", "EPYC-Milan", "max", "Skylake-Client", "486"}) {
        coco_test::reset_all();
        fake_cpu::load_model(model);
        // A value left in this field must not survive, or later code would take it for the address
        // of a blob.
        page()->cc_blob_address = 0x1234;
        // The blob is well formed and reachable, yet the table count has to stay 0: without SEV in
        // CPUID nothing of it may be copied.
        add_blob();
        fake_hv::hv().sev_status = 7; // never read without the CPUID bits
        sev_guest_init(page());
        EXPECT_EQ(0u, page()->cc_blob_address) << model;
        EXPECT_EQ(0u, enc_bit_mask) << model;
        EXPECT_EQ(0u, sev_status_copy) << model;
        EXPECT_EQ(0u, ghcb_protocol_version) << model;
        EXPECT_EQ(0u, cpuid_table.count) << model;
        EXPECT_EQ(0u, fake_hv::hv().vmgexits) << model;
        EXPECT_EQ(0u, sev_status_read()) << model;
        EXPECT_FALSE(snp_active_cached()) << model;
    }
}

TEST_F(SevSetup, SevWithoutEsSetsTheMaskAndNegotiatesNothing)
{
    // Position 47 instead of the usual 51 shows that the mask is taken from CPUID and is not a
    // constant.
    coco_test::sev_cpu(47);
    fake_hv::hv().sev_status = SEV_STATUS_SEV;
    sev_guest_init(page());
    EXPECT_EQ(1ull << 47, enc_bit_mask);
    EXPECT_EQ(SEV_STATUS_SEV, sev_status_copy);
    EXPECT_EQ(0u, ghcb_protocol_version);
    EXPECT_TRUE(fake_hv::hv().msr_requests.empty());
}

TEST_F(SevSetup, SevReportedByCpuidButInactiveLeavesTheMaskClear)
{
    // CPUID tells only what the processor can do. The status register decides, and it reads 0
    // here, so setting a mask would put an encryption bit into page tables that must not have one.
    coco_test::sev_cpu(51);
    sev_guest_init(page());
    EXPECT_EQ(0u, enc_bit_mask);
    EXPECT_EQ(0u, sev_status_copy);
}

struct protocol_case {
    uint64_t status;
    uint64_t response;
    int version;   // the negotiated version, or -1 for a termination
    uint32_t code; // reason code of set 0 when terminated
};

// Builds the hypervisor's answer, with the highest version from bit 48, the lowest from bit 32 and
// the answer code in the low 12 bits. sev_info(1, 5) is 0x0005000100000001.
uint64_t sev_info(uint64_t lowest, uint64_t highest) { return (highest << 48) | (lowest << 32) | 0x001; }

TEST_F(SevSetup, GhcbProtocolNegotiation)
{
    constexpr uint64_t ES = SEV_STATUS_SEV | SEV_STATUS_ES, SNP = ES | SEV_STATUS_SNP;
    // The guest speaks versions 1 and 2 and takes the highest that both sides know: an offer of 1
    // to 5 gives 2, while 3 to 5 and 0 to 0 share nothing and end with code 1. So does an answer
    // without its code. SNP needs version 2, so an offer of 1 alone passes the negotiation but
    // ends with code 2.
    const protocol_case cases[] = {
        {ES, sev_info(1, 1), 1, 0},   {ES, sev_info(1, 5), 2, 0},  {ES, sev_info(2, 2), 2, 0},
        {ES, sev_info(3, 5), -1, 1},  {ES, sev_info(0, 0), -1, 1}, {ES, sev_info(1, 2) & ~0xfffull, -1, 1},
        {SNP, sev_info(1, 1), -1, 2}, {SNP, sev_info(1, 5), 2, 0}, {SNP, sev_info(3, 5), -1, 1},
    };
    for (const auto& c : cases) {
        coco_test::reset_all();
        coco_test::sev_cpu();
        fake_hv::hv().sev_status = c.status;
        fake_hv::hv().sev_info_response = c.response;
        SCOPED_TRACE(testing::Message() << "status " << c.status << " response 0x" << std::hex << c.response);
        if (c.version < 0) {
            EXPECT_TERMINATES(sev_guest_init(page()), 0, c.code);
            continue;
        }
        EXPECT_NO_HALT(sev_guest_init(page()));
        EXPECT_EQ(uint16_t(c.version), ghcb_protocol_version);
        // The version question has to be the first request, because what follows depends on the
        // version agreed on.
        EXPECT_EQ(GHCB_MSR_SEV_INFO_REQ, fake_hv::hv().msr_requests.at(0));
        EXPECT_EQ(1ull << 51, enc_bit_mask);
    }
}

TEST_F(SevSetup, SnpNeedsTheHypervisorsSnpFeature)
{
    coco_test::sev_cpu();
    // 7 sets the SEV, SEV-ES and SEV-SNP bits together; 3 in other tests leaves SNP out.
    fake_hv::hv().sev_status = 7;
    // The feature bits start at bit 12, above the answer code. This answer is well formed but
    // lacks the SNP bit. The second one below has the bit but a wrong code, and must be refused
    // just the same.
    fake_hv::hv().hv_feature_response = (GHCB_HV_FT_SNP_MULTI_VMPL << 12) | GHCB_MSR_HV_FT_RESP;
    EXPECT_TERMINATES(sev_guest_init(page()), 0, 2);

    coco_test::reset_all();
    coco_test::sev_cpu();
    fake_hv::hv().sev_status = 7;
    fake_hv::hv().hv_feature_response = (GHCB_HV_FT_SNP << 12) | 0x080;
    EXPECT_TERMINATES(sev_guest_init(page()), 0, 2);
}

TEST_F(SevSetup, SnpBlobFromSetupDataGivesTheTableAndThePublishedAddress)
{
    coco_test::sev_cpu();
    add_blob();
    fake_hv::hv().sev_status = 7;
    EXPECT_NO_HALT(sev_guest_init(page()));
    EXPECT_EQ(BLOB, page()->cc_blob_address);
    EXPECT_EQ(3u, cpuid_table.count);
    EXPECT_EQ(0xdu, cpuid_std_max);
    EXPECT_EQ(0x80000021u, cpuid_ext_max);
    // The table has no entry for 0x40000000, so no hypervisor range is announced.
    EXPECT_EQ(0u, cpuid_hyp_max);
    EXPECT_EQ(1ull << 51, enc_bit_mask);
    EXPECT_EQ(2u, ghcb_protocol_version);
    // At VMPL 0 the secrets page is not read and no SVSM is in use.
    EXPECT_EQ(0u, svsm_vmpl);
    EXPECT_EQ(0u, cpuid_table.fn[2].eax & CPUID_SVSM_PRESENT);
    // RMPADJUST on the GHCB page serves as the VMPL test, because it fails below VMPL 0. The
    // set-up runs it twice on the same page, and both must succeed here.
    EXPECT_EQ(std::vector<uint64_t>({coco_test::ghcb_address(), coco_test::ghcb_address()}), fake_hv::hv().rmpadjusts);
}

TEST_F(SevSetup, FirmwareConfigurationTableComesBeforeSetupData)
{
    constexpr uint64_t SYSTAB = 0x40000, TABLES = 0x41000, OTHER_BLOB = 0x28000;
    coco_test::sev_cpu();
    add_blob();
    add_cc_node(NODE, OTHER_BLOB);                      // the loader's node names another blob
    page()->efi_info.efi_loader_signature = 0x34364c45; // "EL64"
    page()->efi_info.efi_systab = SYSTAB;
    const uint32_t count = 2;
    // The system table holds the number of configuration tables at 0x68 and the address of their
    // array at 0x70.
    fake_phys::write(SYSTAB + 0x68, &count, 4);
    const uint64_t tables = TABLES;
    fake_phys::write(SYSTAB + 0x70, &tables, 8);
    // 067b1f5f-cf26-44c5-8554-93d777912d42 as the firmware stores it, after an unrelated table.
    const uint8_t guid[16] = {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                              0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42};
    uint8_t other[16];
    memcpy(other, guid, 16);
    // The two GUIDs differ in one bit of the last byte, so a comparison that stops short of 16
    // bytes would pick the wrong table.
    other[15] ^= 1;
    const uint64_t blob = BLOB, elsewhere = OTHER_BLOB;
    // Each array element is a 16-byte GUID followed by an 8-byte address. The second therefore
    // starts at 24 and has its address at 40.
    fake_phys::write(TABLES, other, 16);
    fake_phys::write(TABLES + 16, &elsewhere, 8);
    fake_phys::write(TABLES + 24, guid, 16);
    fake_phys::write(TABLES + 40, &blob, 8);
    fake_hv::hv().sev_status = 7;
    EXPECT_NO_HALT(sev_guest_init(page()));
    EXPECT_EQ(BLOB, page()->cc_blob_address);
    EXPECT_EQ(3u, cpuid_table.count);
}

TEST_F(SevSetup, BlobNodeWithAddressZeroEndsTheSearch)
{
    coco_test::sev_cpu();
    add_blob();
    // Replaces the node from add_blob(). The first node of the blob type ends the walk even with
    // address 0, so the good blob named by NODE2 is not found. The set-up goes on without a table
    // instead of stopping.
    add_cc_node(NODE, 0, NODE2);
    add_cc_node(NODE2, BLOB);
    fake_hv::hv().sev_status = 7;
    EXPECT_NO_HALT(sev_guest_init(page()));
    EXPECT_EQ(0u, page()->cc_blob_address);
    EXPECT_EQ(0u, cpuid_table.count);
}

TEST_F(SevSetup, CyclicSetupDataChainWithoutBlobEnds)
{
    coco_test::sev_cpu();
    page()->hdr.setup_data = NODE;
    setup_data node{NODE2, 1, 0};
    fake_phys::write(NODE, &node, sizeof(node));
    // The second node points back to the first and neither has the blob type, so a walk that waits
    // for a next of 0 would not end.
    node.next = NODE;
    fake_phys::write(NODE2, &node, sizeof(node));
    // Only SEV is active, so a missing blob does no harm and the mask is still set.
    fake_hv::hv().sev_status = 1;
    EXPECT_NO_HALT(sev_guest_init(page()));
    EXPECT_EQ(0u, page()->cc_blob_address);
    EXPECT_EQ(1ull << 51, enc_bit_mask);
}

// One way to damage a good blob or its CPUID table, with the reason set and code of the
// termination it has to cause.
struct blob_fault {
    const char* name;
    void (*spoil)(cc_blob_sev_info&, snp_cpuid_table&);
    uint32_t set, code;
};

TEST_F(SevSetup, BadBlobsTerminate)
{
    // A wrong signature ends in set 0, anything wrong with the CPUID page in set 1. The values lie
    // right at the limits: 0xfff is one byte less than a page, and 65 is one entry more than the
    // 64 accepted in the next test.
    const blob_fault cases[] = {
        {"signature", [](cc_blob_sev_info& b, snp_cpuid_table&) { b.magic ^= 1; }, 0, 2},
        {"no CPUID page", [](cc_blob_sev_info& b, snp_cpuid_table&) { b.cpuid_phys = 0; }, 1, 4},
        {"short CPUID page", [](cc_blob_sev_info& b, snp_cpuid_table&) { b.cpuid_len = 0xfff; }, 1, 4},
        {"count 0", [](cc_blob_sev_info&, snp_cpuid_table& t) { t.count = 0; }, 1, 4},
        {"count 65", [](cc_blob_sev_info&, snp_cpuid_table& t) { t.count = 65; }, 1, 4},
    };
    for (const auto& c : cases) {
        coco_test::reset_all();
        coco_test::sev_cpu();
        fake_hv::hv().sev_status = 7;
        // The damage is done after add_blob() has filled both structures; the other way round, the
        // count would be overwritten with 3.
        c.spoil(*add_blob(), *phys_ptr<snp_cpuid_table>(CPUID_PAGE));
        SCOPED_TRACE(c.name);
        EXPECT_TERMINATES(sev_guest_init(page()), c.set, c.code);
    }
}

TEST_F(SevSetup, FullTableOf64EntriesIsAccepted)
{
    coco_test::sev_cpu();
    add_blob(64);
    fake_hv::hv().sev_status = 7;
    EXPECT_NO_HALT(sev_guest_init(page()));
    EXPECT_EQ(64u, cpuid_table.count);
}

TEST_F(SevSetup, BlobWithoutSnpInTheStatusStops)
{
    coco_test::sev_cpu();
    add_blob();
    // SNP is missing from the status although a blob is there. This contradiction halts with a
    // message instead of a termination request with a reason code.
    fake_hv::hv().sev_status = 3;
    EXPECT_HALTS(sev_guest_init(page()));
    EXPECT_EQ(std::vector<std::string>{"SEV-SNP supported indicated by CC blob, but not SEV status MSR."},
              seen().fatal_messages);
}

struct svsm_case {
    const char* name;
    uint64_t secrets_phys;
    uint32_t secrets_len;
    uint64_t svsm_size;
    uint8_t vmpl;
    uint64_t caa;
    uint32_t code; // 0: accepted
};

TEST_F(SevSetup, BelowVmpl0TheSecretsPageDescribesTheSvsm)
{
    // Each row after the first changes one value of the good one, so its code belongs to that
    // check alone. The length has to be exactly one page, as 0x2000 is refused too, and alignment
    // to 8 bytes is not enough for the calling area.
    const svsm_case cases[] = {
        {"good", SECRETS, 0x1000, 0x10000, 2, CAA, 0},
        {"no secrets page", 0, 0x1000, 0x10000, 2, CAA, 6},
        {"secrets length", SECRETS, 0x2000, 0x10000, 2, CAA, 6},
        {"svsm size 0", SECRETS, 0x1000, 0, 2, CAA, 7},
        {"guest vmpl 0", SECRETS, 0x1000, 0x10000, 0, CAA, 8},
        {"calling area unaligned", SECRETS, 0x1000, 0x10000, 2, CAA + 8, 9},
    };
    for (const auto& c : cases) {
        coco_test::reset_all();
        coco_test::sev_cpu();
        fake_hv::hv().sev_status = 7;
        // A failing RMPADJUST tells the guest that it runs below VMPL 0. Without this the secrets
        // page would not be looked at.
        fake_hv::hv().rmpadjust_rc = 1;
        auto* blob = add_blob();
        blob->secrets_phys = c.secrets_phys;
        blob->secrets_len = c.secrets_len;
        secrets(c.svsm_size, c.vmpl, c.caa);
        SCOPED_TRACE(c.name);
        if (c.code) {
            EXPECT_TERMINATES(sev_guest_init(page()), 1, c.code);
            continue;
        }
        EXPECT_NO_HALT(sev_guest_init(page()));
        EXPECT_EQ(2u, svsm_vmpl);
        EXPECT_EQ(CAA, svsm_caa_phys);
        // The calling area is used at its physical address at this stage, so the pointer and the
        // address are equal.
        EXPECT_EQ(CAA, svsm_ca_ptr);
        // The SVSM bit is added to the copied 0x8000001f entry, where later CPUID lookups find it,
        // and to no other.
        EXPECT_NE(0u, cpuid_table.fn[2].eax & CPUID_SVSM_PRESENT);
        EXPECT_EQ(0u, cpuid_table.fn[1].eax & CPUID_SVSM_PRESENT);
    }
}

TEST_F(SevSetup, BelowVmpl0WithoutSvsmOrMultiVmplTerminates)
{
    // No blob: no SVSM is known.
    coco_test::sev_cpu();
    fake_hv::hv().sev_status = 7;
    fake_hv::hv().rmpadjust_rc = 1;
    EXPECT_TERMINATES(sev_guest_init(page()), 1, 3);

    coco_test::reset_all();
    coco_test::sev_cpu();
    fake_hv::hv().sev_status = 7;
    fake_hv::hv().rmpadjust_rc = 1;
    // Blob and secrets are good this time, but the hypervisor does not offer multiple VMPLs, and
    // that alone has to stop the guest.
    fake_hv::hv().hv_feature_response = (GHCB_HV_FT_SNP << 12) | GHCB_MSR_HV_FT_RESP;
    add_blob();
    secrets(0x10000, 1, CAA);
    EXPECT_TERMINATES(sev_guest_init(page()), 1, 3);
}

TEST_F(SevSetup, StatusReadAndUnsupportedFeatures)
{
    fake_cpu::load_model("qemu64");
    fake_hv::hv().sev_status = 7;
    // The register holds 7, but the processor does not report SEV. The answer must be 0 without a
    // read, since reading a missing MSR faults.
    EXPECT_EQ(0u, sev_status_read());
    coco_test::sev_cpu();
    EXPECT_EQ(7u, sev_status_read());

    // Bits are reported only if SNP itself is active: 0x17 gives 0x10, while 0x10 alone gives 0.
    // Bit 7 is supported, and the undefined bit 63 counts as unsupported.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0x7, 0},
        {0x87, 0},
        {0x17, 0x10},
        {0x10, 0},
        {0x3, 0},
        {0x4 | (1ull << 63), 1ull << 63},
        {~0ull, SNP_UNSUPPORTED_FEATURES},
    };
    for (const auto& [status, unsupported] : cases)
        EXPECT_EQ(unsupported, snp_unsupported_features(status)) << std::hex << status;
}

TEST_F(SevSetup, UnsupportedFeaturesAreReportedThroughTheGhcb)
{
    // The check works on the saved copy, so no set-up has to run first.
    sev_status_copy = 0x17;
    ghcb_protocol_version = 2;
    EXPECT_TERMINATES(snp_enforce_supported_features(), 0, 2);
    const auto& t = fake_hv::hv().terminations.back();
    EXPECT_TRUE(t.through_ghcb);
    EXPECT_EQ(0x10u, t.details);
    const auto& exit = fake_hv::hv().exits.back();
    // The reason code is placed above the four bits of the reason set: code 2 with set 0 gives
    // 0x20.
    EXPECT_EQ(0x20u, exit.exit_info_1);
    // A request carries the negotiated protocol version like every other GHCB exit.
    EXPECT_EQ(2u, exit.protocol_version);
    EXPECT_EQ(0u, exit.ghcb_usage);
}

TEST_F(SevSetup, UnsupportedFeaturesWithoutAGhcbUseTheMsrProtocol)
{
    sev_status_copy = 0x17;
    // Version 1 has no termination request with details, so the guest falls back to the MSR
    // protocol, which carries just the set and the code.
    ghcb_protocol_version = 1;
    EXPECT_TERMINATES(snp_enforce_supported_features(), 0, 2);
    EXPECT_FALSE(fake_hv::hv().terminations.back().through_ghcb);

    coco_test::reset_all();
    sev_status_copy = 0x17;
    ghcb_protocol_version = 2;
    // Making the GHCB page shared fails here. The guest must still be able to terminate, again
    // without the details.
    seen().clear_enc_result = -1;
    EXPECT_TERMINATES(snp_enforce_supported_features(), 0, 2);
    EXPECT_FALSE(fake_hv::hv().terminations.back().through_ghcb);
}

TEST_F(SevSetup, SupportedFeaturesPass)
{
    for (uint64_t status : {0x0ull, 0x3ull, 0x7ull, 0x87ull, 0x10ull}) {
        coco_test::reset_all();
        sev_status_copy = status;
        ghcb_protocol_version = 2;
        EXPECT_NO_HALT(snp_enforce_supported_features());
        EXPECT_EQ(0u, fake_hv::hv().vmgexits);
    }
}

TEST_F(SevSetup, CcBlobAndCpuidPageAreMappedUnderSnpOnly)
{
    add_blob();
    page()->cc_blob_address = BLOB;
    // Two pages instead of one show that the mapped size comes from the blob. The blob itself is
    // mapped with its 40 bytes.
    phys_ptr<cc_blob_sev_info>(BLOB)->cpuid_len = 0x2000;
    active_boot_params = page();

    sev_status_copy = 3;
    EXPECT_EQ(0x5000u, snp_map_cc_blob(0x5000));
    EXPECT_TRUE(seen().mapped.empty());

    sev_status_copy = 7;
    EXPECT_EQ(0x6000u, snp_map_cc_blob(0x6000));
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{BLOB, BLOB + 40}, {CPUID_PAGE, CPUID_PAGE + 0x2000}};
    EXPECT_EQ(expected, seen().mapped);
    // The check of the encryption bit runs in both calls, also without SNP, where nothing is
    // mapped.
    EXPECT_EQ(std::vector<uint64_t>({0x5000, 0x6000}), fake_hv::hv().cbit_checks);
}

TEST_F(SevSetup, SnpWithoutBlobMapsNothing)
{
    active_boot_params = page();
    sev_status_copy = 7;
    EXPECT_EQ(0x5000u, snp_map_cc_blob(0x5000));
    EXPECT_TRUE(seen().mapped.empty());
}

TEST_F(SevSetup, SnpActiveCachedRemembersOnlySnp)
{
    coco_test::sev_cpu();
    fake_hv::hv().sev_status = 3;
    EXPECT_FALSE(snp_active_cached());
    // A negative answer is not remembered, so the change to 7 below is noticed at the next call.
    EXPECT_EQ(0u, snp_active_known);

    fake_hv::hv().sev_status = 7;
    EXPECT_TRUE(snp_active_cached());
    EXPECT_EQ(0u, svsm_vmpl);
    // Once SNP has been seen, the answer comes from the cache: the status drops to 0 and is
    // ignored, and CPUID is not executed again.
    const unsigned lookups = fake_cpu::cpuid_count(0x8000001f);
    fake_hv::hv().sev_status = 0;
    EXPECT_TRUE(snp_active_cached());
    EXPECT_EQ(lookups, fake_cpu::cpuid_count(0x8000001f));
}

TEST_F(SevSetup, SnpActiveCachedFindsTheSvsmThroughItsMsr)
{
    coco_test::sev_cpu(51, CPUID_SVSM_PRESENT);
    fake_hv::hv().sev_status = 7;
    fake_hv::hv().svsm_caa_msr = CAA;
    EXPECT_TRUE(snp_active_cached());
    // No secrets page exists here to give the real level, so 0xff merely marks that the guest is
    // not at VMPL 0. The calling area comes from the MSR.
    EXPECT_EQ(0xffu, svsm_vmpl);
    EXPECT_EQ(CAA, svsm_caa_phys);
    EXPECT_EQ(CAA, svsm_ca_ptr);
}

} // namespace
