// Fuzz target of sev_guest_init's use of the CC blob: the blob named by a configuration table of a
// 64-bit or 32-bit system table, or by the first SETUP_CC_BLOB node of a chain, its CPUID page and
// its secrets page, all from the input; the VMPL test, the SEV status and the hypervisor's
// protocol answers vary too. Every record ends right before an inaccessible page with the size the
// firmware declares for it, so a read outside one is a fault. A set-up that refuses stops with one
// termination request (or a fatal stop) and asks the hypervisor nothing after it; one that goes on
// has copied the CPUID page as it was and answers CPUID leaves from it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "coco/cc_blob.h"
#include "coco/ghcb.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco/sev_state.h"
#include "include/boot_params.h"
#include "include/phys.h"
#include "include/setup_data.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/hv/fake_hv.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fuzz/common/coco_doubles.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t PARAMS_AT = 0x90000;
// Region i holds up to 4 pages and ends at the guard page at region_end(i).
constexpr uint64_t REGION = 0x1000000;
enum region : uint64_t { SYSTAB, TABLES, NODE0, NODE1, NODE2, BLOB, CPUID_PAGE, SECRETS };

uint64_t region_end(uint64_t i) { return REGION + (5 * i + 4) * PAGE; }

// Places the bytes so that they end at region i's guard page (less the padding that keeps the
// start 8-byte aligned, as the firmware's records are); returns their address.
uint64_t place(uint64_t i, const std::vector<uint8_t>& bytes)
{
    const uint64_t at = (region_end(i) - bytes.size()) & ~7ull;
    if (!bytes.empty())
        fake_phys::write(at, bytes.data(), bytes.size());
    return at;
}

std::vector<uint8_t> bytes(FuzzedDataProvider& in, size_t n)
{
    std::vector<uint8_t> v = in.ConsumeBytes<uint8_t>(n);
    v.resize(n);
    return v;
}

template <typename T> void put(std::vector<uint8_t>& v, size_t offset, T value)
{
    if (offset + sizeof value <= v.size())
        std::memcpy(v.data() + offset, &value, sizeof value);
}

// The CPUID page: entries mostly of the functions the guest asks about.
std::vector<uint8_t> cpuid_page(FuzzedDataProvider& in, size_t size)
{
    static constexpr uint32_t FUNCTIONS[] = {0x0, 0x1, 0x7, 0xb, 0xd, 0x40000000, 0x80000000, 0x8000001e, 0x8000001f};
    std::vector<uint8_t> page(size);
    const uint32_t count = in.ConsumeIntegralInRange<int>(0, 7)
                               ? in.ConsumeIntegralInRange<uint32_t>(1, SNP_CPUID_COUNT_MAX)
                               : in.ConsumeIntegral<uint32_t>();
    put(page, 0, count);
    const uint32_t filled = count < SNP_CPUID_COUNT_MAX ? count : SNP_CPUID_COUNT_MAX;
    for (uint32_t i = 0; i < filled && in.remaining_bytes(); i++) {
        snp_cpuid_fn e = {};
        e.eax_in = in.ConsumeBool() ? in.PickValueInArray(FUNCTIONS) : in.ConsumeIntegral<uint32_t>();
        e.ecx_in = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        e.xcr0_in = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint64_t>();
        e.xss_in = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>();
        e.eax = in.ConsumeIntegral<uint32_t>();
        e.ebx = in.ConsumeIntegral<uint32_t>();
        e.ecx = in.ConsumeIntegral<uint32_t>();
        e.edx = in.ConsumeIntegral<uint32_t>();
        const size_t at = offsetof(snp_cpuid_table, fn) + i * sizeof e;
        if (at + sizeof e > page.size())
            break;
        std::memcpy(page.data() + at, &e, sizeof e);
    }
    return page;
}

struct setup {
    uint64_t blob = 0;       // the address the set-up should take, 0 for none
    bool valid_blob = false; // magic, CPUID page and count as the set-up demands
    std::vector<uint8_t> firmware_table;
};

// The blob and the pages it names; returns its address.
uint64_t place_blob(FuzzedDataProvider& in, setup& s)
{
    cc_blob_sev_info blob = {};
    blob.magic = in.ConsumeIntegralInRange<int>(0, 15) ? CC_BLOB_SEV_HDR_MAGIC : in.ConsumeIntegral<uint32_t>();
    blob.version = in.ConsumeIntegral<uint16_t>();
    blob.cpuid_len = in.ConsumeBool() ? SNP_CPUID_PAGE_MIN : in.ConsumeIntegralInRange<uint32_t>(0, 4 * PAGE);
    const std::vector<uint8_t> table = cpuid_page(in, blob.cpuid_len);
    blob.cpuid_phys = in.ConsumeIntegralInRange<int>(0, 15) ? place(CPUID_PAGE, table) : 0;
    blob.secrets_len =
        in.ConsumeIntegralInRange<int>(0, 7) ? SNP_SECRETS_PAGE_SIZE : in.ConsumeIntegralInRange<uint32_t>(0, 4 * PAGE);
    std::vector<uint8_t> secrets = bytes(in, in.ConsumeIntegralInRange<size_t>(0, 0x20));
    secrets.resize(blob.secrets_len);
    // Usually a plausible SVSM description, else the input's bytes there.
    if (in.ConsumeBool()) {
        put<uint64_t>(secrets, SNP_SECRETS_SVSM_SIZE, in.ConsumeIntegralInRange<uint64_t>(0, 2) * 0x10000);
        put<uint64_t>(secrets, SNP_SECRETS_SVSM_CAA,
                      in.ConsumeIntegralInRange<uint64_t>(0, 0x100) * (in.ConsumeBool() ? PAGE : 8));
        put<uint8_t>(secrets, SNP_SECRETS_SVSM_GUEST_VMPL, in.ConsumeIntegralInRange<uint8_t>(0, 3));
    } else {
        for (size_t at : {SNP_SECRETS_SVSM_SIZE, SNP_SECRETS_SVSM_CAA, SNP_SECRETS_SVSM_GUEST_VMPL - 4})
            put<uint64_t>(secrets, at, in.ConsumeIntegral<uint64_t>());
    }
    blob.secrets_phys = in.ConsumeIntegralInRange<int>(0, 15) ? place(SECRETS, secrets) : 0;
    const std::vector<uint8_t> raw(reinterpret_cast<uint8_t*>(&blob), reinterpret_cast<uint8_t*>(&blob) + sizeof blob);
    const uint64_t at = place(BLOB, raw);
    uint32_t count = 0;
    if (table.size() >= sizeof count)
        std::memcpy(&count, table.data(), sizeof count);
    s.valid_blob = blob.magic == CC_BLOB_SEV_HDR_MAGIC && blob.cpuid_phys && blob.cpuid_len >= SNP_CPUID_PAGE_MIN &&
                   count >= 1 && count <= SNP_CPUID_COUNT_MAX;
    s.firmware_table = table;
    return at;
}

// The configuration tables of a system table, the blob's GUID among them or not.
bool place_config_tables(FuzzedDataProvider& in, boot_params& page, uint64_t blob)
{
    const bool is64 = in.ConsumeBool();
    const size_t stride = is64 ? 24 : 20;
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 6);
    std::vector<uint8_t> tables(count * stride);
    bool found = false;
    for (uint32_t i = 0; i < count; i++) {
        const bool blob_entry = in.ConsumeBool();
        const uint64_t lo = blob_entry ? CC_BLOB_TABLE_GUID_LO : in.ConsumeIntegral<uint64_t>();
        const uint64_t hi = blob_entry ? CC_BLOB_TABLE_GUID_HI : in.ConsumeIntegral<uint64_t>();
        const uint64_t vendor = in.ConsumeIntegralInRange<int>(0, 3) ? blob : 0;
        put(tables, i * stride, lo);
        put(tables, i * stride + 8, hi);
        if (is64)
            put(tables, i * stride + 16, vendor);
        else
            put(tables, i * stride + 16, uint32_t(vendor));
        if (lo == CC_BLOB_TABLE_GUID_LO && hi == CC_BLOB_TABLE_GUID_HI && !found) {
            found = true;
            if (!vendor)
                found = false; // the lookup takes the first match: a null one hides nothing behind it
            if (!vendor)
                break;
        }
    }
    const uint64_t tables_at = place(TABLES, tables);
    std::vector<uint8_t> systab(is64 ? 0x78 : 0x48);
    if (is64) {
        put<uint32_t>(systab, 0x68, count);
        put<uint64_t>(systab, 0x70, tables_at);
    } else {
        put<uint32_t>(systab, 0x40, count);
        put<uint32_t>(systab, 0x44, uint32_t(tables_at));
    }
    const uint64_t systab_at = place(SYSTAB, systab);
    page.efi_info.efi_loader_signature = is64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
    page.efi_info.efi_systab = uint32_t(systab_at);
    page.efi_info.efi_systab_hi = uint32_t(systab_at >> 32);
    return found;
}

// A chain of up to three nodes, SETUP_CC_BLOB ones among them with lengths from the input.
uint64_t place_nodes(FuzzedDataProvider& in, uint64_t blob, uint64_t* taken)
{
    const int count = in.ConsumeIntegralInRange<int>(0, 3);
    uint64_t next = 0;
    bool decided = false;
    std::vector<std::vector<uint8_t>> nodes(count);
    std::vector<uint64_t> at(count);
    for (int i = count - 1; i >= 0; i--) {
        const bool cc = in.ConsumeBool();
        const uint32_t len = in.ConsumeIntegralInRange<int>(0, 3) ? 4 : in.ConsumeIntegralInRange<uint32_t>(0, 8);
        std::vector<uint8_t> node(SETUP_DATA_HEADER_SIZE + len);
        put<uint64_t>(node, 0, next);
        put<uint32_t>(node, 8, cc ? SETUP_CC_BLOB : in.ConsumeIntegralInRange<uint32_t>(0, 12));
        put<uint32_t>(node, 12, len);
        put<uint32_t>(node, 16, in.ConsumeIntegralInRange<int>(0, 3) ? uint32_t(blob) : 0);
        next = at[i] = place(NODE0 + i, node);
        nodes[i] = node;
    }
    *taken = 0;
    for (int i = 0; i < count && !decided; i++) {
        uint32_t type, len, address = 0;
        std::memcpy(&type, nodes[i].data() + 8, 4);
        std::memcpy(&len, nodes[i].data() + 12, 4);
        if (type != SETUP_CC_BLOB)
            continue;
        decided = true;
        if (len >= 4)
            std::memcpy(&address, nodes[i].data() + 16, 4);
        *taken = address;
    }
    return count ? at[0] : 0;
}

void check_table_copy(const setup& s, bool below_vmpl0)
{
    FUZZ_CHECK(cpuid_table.count >= 1 && cpuid_table.count <= SNP_CPUID_COUNT_MAX);
    snp_cpuid_table expected;
    std::memcpy(&expected, s.firmware_table.data(), sizeof expected);
    for (uint32_t i = 0; i < cpuid_table.count; i++) {
        snp_cpuid_fn want = expected.fn[i];
        if (below_vmpl0 && want.eax_in == CPUID_SEV_LEAF)
            want.eax |= CPUID_SVSM_PRESENT;
        FUZZ_CHECK(std::memcmp(&want, &cpuid_table.fn[i], sizeof want) == 0);
    }
}

// Leaves answered from the copy: no read outside it, and a plain entry's answer as it stands.
void ask_cpuid(FuzzedDataProvider& in)
{
    static constexpr uint32_t PLAIN[] = {0x0, 0x40000000, 0x80000000, 0x8000001f, 0x2, 0x80000008};
    for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; n--) {
        cpuid_leaf leaf = {in.ConsumeBool() ? in.PickValueInArray(PLAIN) : in.ConsumeIntegral<uint32_t>(),
                           in.ConsumeIntegralInRange<uint32_t>(0, 3),
                           0,
                           0,
                           0,
                           0};
        const cpuid_leaf asked = leaf;
        int rc = 0;
        if (fake_cpu::runs_to_halt([&] { rc = snp_cpuid_table_emulate(nullptr, nullptr, &leaf); }))
            return; // the hypervisor's answer to a fix-up was refused
        FUZZ_CHECK(rc == 0 || rc == CPUID_EINVAL);
        const snp_cpuid_fn* first = nullptr;
        for (uint32_t i = 0; i < cpuid_table.count && !first; i++)
            if (cpuid_table.fn[i].eax_in == asked.fn)
                first = &cpuid_table.fn[i];
        bool plain = false;
        for (uint32_t fn : PLAIN)
            plain |= fn == asked.fn;
        if (plain && first && rc == 0)
            FUZZ_CHECK(leaf.eax == first->eax && leaf.ebx == first->ebx && leaf.ecx == first->ecx &&
                       leaf.edx == first->edx);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    coco_doubles::reset_all();
    fake_cpu::state& cpu = fake_cpu::cpu();
    // A processor that reports SEV (now and then one whose CPUID denies it).
    const uint32_t cbit = in.ConsumeIntegralInRange<uint32_t>(32, 51);
    fake_cpu::set_cpuid(0x80000000, fake_cpu::ANY_SUBLEAF,
                        {in.ConsumeIntegralInRange<int>(0, 15) ? 0x80000021u : 0x8000001eu, 0, 0, 0});
    fake_cpu::set_cpuid(CPUID_SEV_LEAF, fake_cpu::ANY_SUBLEAF,
                        {in.ConsumeIntegralInRange<int>(0, 15) ? 0x3u : 0x1u, cbit, 0x1fd, 1});
    fake_cpu::set_cpuid(0, fake_cpu::ANY_SUBLEAF, {0xd, 0x68747541, 0x444d4163, 0x69746e65});
    cpu.msrs[0xda0] = 0;
    cpu.cr4 |= in.ConsumeBool() ? X86_CR4_OSXSAVE : 0;
    cpu.xcr0 = in.ConsumeBool() ? 3 : 7;

    fake_hv::state& hv = fake_hv::hv();
    hv.sev_status = in.ConsumeIntegralInRange<int>(0, 7) ? 0x7 : in.ConsumeIntegralInRange<uint64_t>(0, 7);
    hv.rmpadjust_rc = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint32_t>(1, 6);
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        hv.sev_info_response = in.ConsumeIntegral<uint64_t>();
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        hv.hv_feature_response = in.ConsumeIntegral<uint64_t>();

    setup s;
    const uint64_t blob = place_blob(in, s);
    boot_params& page = *phys_ptr<boot_params>(PARAMS_AT);
    const bool in_tables = in.ConsumeBool() && place_config_tables(in, page, blob);
    uint64_t from_nodes = 0;
    page.hdr.setup_data = place_nodes(in, blob, &from_nodes);
    s.blob = in_tables ? blob : from_nodes;
    page.cc_blob_address = 0xdeadbeef;
    active_boot_params = &page;

    const size_t requests_before = hv.msr_requests.size();
    const bool halted = fake_cpu::runs_to_halt([&] { sev_guest_init(&page); });
    if (halted) {
        // One refusal, and nothing asked of the hypervisor after it.
        FUZZ_CHECK(hv.terminations.size() + coco_doubles::seen().fatal_stops == 1);
        if (!hv.terminations.empty())
            FUZZ_CHECK(hv.msr_requests.size() > requests_before &&
                       (hv.msr_requests.back() & GHCB_MSR_INFO_MASK) == GHCB_MSR_TERM_REQ);
        return 0;
    }
    FUZZ_CHECK(hv.terminations.empty());
    if (s.blob && page.cc_blob_address) {
        FUZZ_CHECK(s.valid_blob && page.cc_blob_address == uint32_t(s.blob));
        const bool below_vmpl0 = hv.rmpadjust_rc != 0;
        check_table_copy(s, below_vmpl0);
        if (below_vmpl0)
            FUZZ_CHECK(svsm_vmpl != 0 && (svsm_caa_phys & 0xfff) == 0 && svsm_ca_ptr == svsm_caa_phys);
        else
            FUZZ_CHECK(svsm_vmpl == 0 && svsm_caa_phys == 0);
        // Under SEV-SNP the mapping of the blob covers the blob and its CPUID page, nothing else.
        (void)snp_map_cc_blob(0x100000);
        const auto& mapped = coco_doubles::seen().mapped;
        if (sev_status_copy & SEV_STATUS_SNP)
            FUZZ_CHECK(mapped.size() == 2 && mapped[0].first == s.blob &&
                       mapped[0].second == s.blob + sizeof(cc_blob_sev_info));
        ask_cpuid(in);
    } else {
        FUZZ_CHECK(page.cc_blob_address == 0 && cpuid_table.count == 0);
    }
    if (enc_bit_mask)
        FUZZ_CHECK(enc_bit_mask == 1ull << cbit && (sev_status_copy & SEV_STATUS_SEV));
    return 0;
}
