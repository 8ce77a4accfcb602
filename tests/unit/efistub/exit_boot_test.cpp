// Leaving boot services (stale map keys), efi_info, and the e820 conversion with its extension.
#include <cstring>

#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::ARENA_BASE;
using fake_uefi::console_text;
using fake_uefi::fw;
using fake_uefi::outcome;
using fake_uefi::range;

// Runs exit_boot against fake firmware and checks the published memory map, the retry after a
// stale map key and the e820 table with its overflow node. ExitBoot tests cover the whole path: a
// pre-exit map sizes the extension buffer, the final map is read, boot services end and the map is
// converted. Hooks and scripted answers change the firmware's behaviour at a chosen call. E820
// tests skip the firmware and hand descriptors straight to the conversion. Cases that share one
// test call SetUp again to start from fresh firmware state.
class ExitBoot : public StubTest {
protected:
    boot_params params = {};
    // Points into params, so tests reset params by assignment, which keeps these pointers valid.
    stub_exit_context context = {&params, &params.efi_info};

    // Runs exit_boot under the fake firmware and expects it to return. The status starts as
    // EFI_ABORTED, so a run that never comes back cannot pass for a success.
    EFI_STATUS leave()
    {
        EFI_STATUS status = EFI_ABORTED;
        EXPECT_EQ(fake_uefi::run([&] { status = exit_boot(nullptr, &context); }), outcome::returned);
        return status;
    }
};

TEST_F(ExitBoot, RecordsEfiInfoAndConverts)
{
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_TRUE(fw().exited_boot_services);
    EXPECT_TRUE(fw().calls_after_exit.empty());
    const efi_info& info = params.efi_info;
    EXPECT_EQ(std::memcmp(&info.efi_loader_signature, "EL64", 4), 0);
    uint64_t systab = efi_info_systab(info);
    EXPECT_EQ(systab, reinterpret_cast<uint64_t>(fake_uefi::systab()));
    auto* map = static_cast<stub_memory_map*>(fake_uefi::table(STUB_MEMMAP_TABLE_GUID));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(efi_info_memmap(info), reinterpret_cast<uint64_t>(map->descriptors));
    // The firmware's stride, larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR. Whoever walks the
    // map must step by this value and not by the size of the struct.
    EXPECT_EQ(info.efi_memdesc_size, 48u);
    EXPECT_EQ(info.efi_memmap_size, map->memory_map_size);
    EXPECT_EQ(params.alt_mem_k, 0x8000u);
    EXPECT_GE(params.e820_entries, 1);
    EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u) << "the pre-exit copy is freed";
}

TEST_F(ExitBoot, StaleKeyOnceIsRetriedWithTheSameBuffer)
{
    // One scripted answer serves one call: the first exit is refused and the second gets the
    // fake's normal behaviour.
    fw().script["ExitBootServices"] = {EFI_INVALID_PARAMETER};
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_EQ(fake_uefi::count_calls("ExitBootServices"), 2u);
    // Between the two exits only the in-place re-read: no allocation.
    auto names = fake_uefi::call_names();
    size_t first = std::find(names.begin(), names.end(), "ExitBootServices") - names.begin();
    ASSERT_LT(first + 2, names.size());
    EXPECT_EQ(names[first + 1], "GetMemoryMap");
    EXPECT_EQ(names[first + 2], "ExitBootServices");
}

TEST_F(ExitBoot, RealStaleKeyRewritesEfiInfo)
{
    // The firmware's map changes right at the first ExitBootServices (an event allocating).
    int exits = 0;
    // Changes the map at the first exit only. A change at the second one too would make the new
    // key stale again, and a second refusal is final.
    fw().before_call = [&](const std::string& name) {
        if (name == "ExitBootServices" && exits++ == 0)
            fake_uefi::add_range({EfiBootServicesData, 0x200000000, 16, 0});
    };
    ASSERT_EQ(leave(), EFI_SUCCESS);
    auto* map = static_cast<stub_memory_map*>(fake_uefi::table(STUB_MEMMAP_TABLE_GUID));
    EXPECT_EQ(params.efi_info.efi_memmap_size, map->memory_map_size);
    // The added range is the second descriptor, so 96 bytes prove that the map read for the retry
    // was published, not the earlier one.
    EXPECT_EQ(map->memory_map_size, 2 * 48u);
}

TEST_F(ExitBoot, StaleKeyTwiceFails)
{
    fw().script["ExitBootServices"] = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
    EXPECT_EQ(leave(), EFI_INVALID_PARAMETER);
    // One retry and no more; the second refusal is returned and the e820 table stays empty.
    EXPECT_EQ(fake_uefi::count_calls("ExitBootServices"), 2u);
    EXPECT_EQ(params.e820_entries, 0);
}

TEST_F(ExitBoot, RefreshFailureIsReturned)
{
    fw().script["ExitBootServices"] = {EFI_INVALID_PARAMETER};
    // The failure is armed when the exit is first called, so the earlier map reads succeed and the
    // refresh is the one that fails.
    fw().before_call = [&](const std::string& name) {
        if (name == "ExitBootServices")
            fw().script["GetMemoryMap"] = {EFI_DEVICE_ERROR};
    };
    EXPECT_EQ(leave(), EFI_DEVICE_ERROR);
}

// Builds n adjoining one-page ranges from 4 GiB upwards. If the two types map to different e820
// types, no neighbours merge and n descriptors give exactly n entries, which lets tests choose the
// entry count.
std::vector<range> touching(size_t n, uint32_t type_a, uint32_t type_b)
{
    // n descriptors alternating two types that do not merge with each other.
    std::vector<range> m;
    for (size_t i = 0; i < n; i++)
        m.push_back({i % 2 ? type_b : type_a, 0x100000000ull + i * 0x1000, 1, 0});
    return m;
}

TEST_F(ExitBoot, EveryMemoryMapAnswerIsChecked)
{
    // A stride below a descriptor is refused on every read; 44 is a map whose descriptors lie unaligned.
    fake_uefi::set_map(touching(6, EfiACPIMemoryNVS, EfiRuntimeServicesData));
    ASSERT_EQ(leave(), EFI_SUCCESS);
    // The result with the normal stride; a run with another valid stride must produce the same
    // table.
    const std::vector<boot_e820_entry> expected(params.e820_table, params.e820_table + params.e820_entries);
    ASSERT_EQ(expected.size(), 6u);

    enum class read { pre_exit, final, after_stale_key };
    for (read r : {read::pre_exit, read::final, read::after_stale_key}) {
        // 0 and 8 are below the 40 bytes of a descriptor and must be refused. 44 is large enough,
        // though not a multiple of 8, and must work.
        for (uint64_t size : {0u, 8u, 44u}) {
            SetUp();
            params = {};
            fake_uefi::set_map(touching(6, EfiACPIMemoryNVS, EfiRuntimeServicesData));
            if (r == read::after_stale_key)
                fw().script["ExitBootServices"] = {EFI_INVALID_PARAMETER};
            int reads = 0;
            // Changes the stride just before the chosen read. In the stale-key case that is done
            // at the exit call, because the read that follows the refusal is the one under test.
            fw().before_call = [&](const std::string& name) {
                // Reads 1 and 2: the pre-exit copy's size query and read; 3 and 4: the final map's.
                bool now = r == read::after_stale_key
                               ? name == "ExitBootServices"
                               : name == "GetMemoryMap" && ++reads == (r == read::pre_exit ? 2 : 4);
                if (now)
                    fw().descriptor_size = size;
            };
            const std::string what = std::to_string(int(r)) + " size " + std::to_string(size);
            const EFI_STATUS status = leave();
            if (size < sizeof(EFI_MEMORY_DESCRIPTOR)) {
                EXPECT_EQ(status, EFI_LOAD_ERROR) << what;
                // A refused map must leave boot services running and no loader-data pool
                // allocated, whichever read was affected.
                EXPECT_FALSE(fw().exited_boot_services) << what;
                EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u) << what;
                continue;
            }
            ASSERT_EQ(status, EFI_SUCCESS) << what;
            EXPECT_EQ(params.efi_info.efi_memdesc_size, size) << what;
            ASSERT_EQ(params.e820_entries, expected.size()) << what;
            for (size_t i = 0; i < expected.size(); i++) {
                EXPECT_EQ(params.e820_table[i].addr, expected[i].addr) << what;
                EXPECT_EQ(params.e820_table[i].size, expected[i].size) << what;
                EXPECT_EQ(params.e820_table[i].type, expected[i].type) << what;
            }
        }
    }
}

// Buffer size is a 16-byte header plus 20 bytes per entry, with room for 32 descriptors more than
// the pre-exit map had. 96 + 32 just fills the 128 entries of the page, so there is no buffer; 97
// gives one entry, 36 bytes; 100 gives four, 96 bytes.
TEST_F(ExitBoot, ExtensionBufferSizedFromThePreExitMap)
{
    // The extension is the one loader-data pool that outlives the exit (the pre-exit copy is freed);
    // besides it only that copy is allocated as loader data.
    struct {
        size_t descriptors;
        std::vector<size_t> kept;
    } cases[] = {{96, {}}, {97, {36}}, {100, {96}}};
    for (const auto& c : cases) {
        SetUp();
        fake_uefi::set_map(touching(c.descriptors, EfiACPIMemoryNVS, EfiRuntimeServicesData));
        ASSERT_EQ(leave(), EFI_SUCCESS) << c.descriptors;
        std::vector<size_t> kept;
        for (const auto& p : fw().pools)
            if (p.second.type == EfiLoaderData)
                kept.push_back(p.second.size);
        EXPECT_EQ(kept, c.kept) << c.descriptors;
        size_t loader_data_pools = 0;
        // The search is pinned to position 0, so it is a prefix test; 2 is the value of
        // EfiLoaderData.
        for (const auto& call : fw().calls)
            if (call.rfind("AllocatePool(2,", 0) == 0)
                loader_data_pools++;
        // One allocation for the pre-exit copy, plus one for the extension where the case expects
        // it.
        EXPECT_EQ(loader_data_pools, 1 + c.kept.size()) << c.descriptors;
    }
}

// The boundary case: the last slot, index 127, is used and nothing spills over. The extension
// buffer exists, since 128 + 32 exceeds the page, but it must not be linked into the chain.
TEST_F(ExitBoot, Exactly128EntriesStayInThePage)
{
    fake_uefi::set_map(touching(128, EfiACPIMemoryNVS, EfiRuntimeServicesData));
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_EQ(params.e820_entries, 128);
    EXPECT_EQ(params.hdr.setup_data, 0u);
    EXPECT_EQ(params.e820_table[127].addr, 0x100000000ull + 127 * 0x1000);
}

TEST_F(ExitBoot, Entry129GoesIntoTheExtensionAtTheChainsTail)
{
    fake_uefi::set_map(touching(129, EfiACPIMemoryNVS, EfiRuntimeServicesData));
    // All zero, so next is 0 and this node is both head and tail of the loader's chain.
    uint8_t loader_node[24] = {};
    params.hdr.setup_data = reinterpret_cast<uint64_t>(loader_node);
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_EQ(params.e820_entries, 128);
    auto* first = reinterpret_cast<setup_data*>(loader_node);
    ASSERT_NE(first->next, 0u);
    auto* ext = reinterpret_cast<setup_data*>(first->next);
    EXPECT_EQ(ext->type, SETUP_E820_EXT);
    // One entry takes 20 bytes: address 8, size 8, type 4.
    EXPECT_EQ(ext->len, 20u);
    EXPECT_EQ(ext->next, 0u);
    auto* entry = reinterpret_cast<boot_e820_entry*>(ext->data);
    EXPECT_EQ(entry->addr, 0x100000000ull + 128 * 0x1000);
    EXPECT_EQ(entry->type, E820_TYPE_NVS);
}

TEST_F(ExitBoot, ChainThatCannotBeWalkedIsJudgedBeforeTheExit)
{
    // The map needs the extension node and the loader's chain is one the walker refuses: the stub
    // says so while the console exists, and after the exit the node goes at the chain's head.
    enum class chain { loop, too_many_nodes, absurd_length, beyond_memory };
    for (chain c : {chain::loop, chain::too_many_nodes, chain::absurd_length, chain::beyond_memory}) {
        SetUp();
        params = {};
        fake_uefi::set_map(touching(130, EfiACPIMemoryNVS, EfiRuntimeServicesData));
        // The long chain needs enough nodes to pass the walker's limit; two are enough for the
        // other cases.
        std::vector<setup_data> nodes(c == chain::too_many_nodes ? 4097 : 2);
        // Links each node to its successor. The last one keeps next at 0 unless a case below
        // changes it.
        for (size_t i = 0; i + 1 < nodes.size(); i++)
            nodes[i].next = reinterpret_cast<uint64_t>(&nodes[i + 1]);
        if (c == chain::loop)
            nodes.back().next = reinterpret_cast<uint64_t>(&nodes[0]);
        if (c == chain::absurd_length)
            nodes.back().len = 0x20000000;
        // Bit 52 lies above the widest physical address an x86 processor supports.
        if (c == chain::beyond_memory)
            nodes.back().next = 1ull << 52;
        const uint64_t head = reinterpret_cast<uint64_t>(&nodes[0]);
        params.hdr.setup_data = head;
        const std::string what = std::to_string(int(c));
        ASSERT_EQ(leave(), EFI_SUCCESS) << what;
        EXPECT_TRUE(fw().calls_after_exit.empty()) << what << ": nothing written after the exit";
        EXPECT_EQ(console_text(),
                  log_line("\0014WARNING: Broken setup_data chain: the e820 extension goes at its head\n"))
            << what;
        EXPECT_EQ(params.e820_entries, 128) << what;
        auto* ext = reinterpret_cast<setup_data*>(params.hdr.setup_data);
        // The head must have moved to the extension before its fields are worth reading.
        ASSERT_NE(params.hdr.setup_data, head) << what;
        EXPECT_EQ(ext->type, SETUP_E820_EXT) << what;
        // 130 entries less the 128 in the page leave two.
        EXPECT_EQ(ext->len, 2u * 20) << what;
        EXPECT_EQ(ext->next, head) << what << ": the loader's chain follows as it came";
    }
}

TEST_F(ExitBoot, FinalMapTooLargeForTheExtensionHalts)
{
    // The pre-exit map had 97 descriptors (room for one more entry); the map then grows to 140.
    fake_uefi::set_map(touching(97, EfiACPIMemoryNVS, EfiRuntimeServicesData));
    // FreePool releases the pre-exit copy, by which time the buffer has been sized, so the map
    // grows between the sizing and the final read. 140 descriptors need 12 extension entries where
    // there is room for one.
    fw().before_call = [&](const std::string& name) {
        if (name == "FreePool")
            fake_uefi::set_map(touching(140, EfiACPIMemoryNVS, EfiRuntimeServicesData));
    };
    // Boot services are gone when the shortage shows, so there is no caller to return to and the
    // stub halts. leave() does not fit here because it expects a return.
    EXPECT_EQ(fake_uefi::run([&] { (void)exit_boot(nullptr, &context); }), outcome::halted);
    EXPECT_TRUE(fw().calls_after_exit.empty());
}

// Holds a hand-made descriptor list and the boot_params it is converted into, without any firmware
// map calls.
class E820 : public StubTest {
protected:
    boot_params params = {};
    std::vector<EFI_MEMORY_DESCRIPTOR> descs;

    // Publishes descs through efi_info as the exit path would, with the address split into two
    // 32-bit halves, and converts it. descs must stay unchanged during the call because efi_info
    // holds its address, not a copy.
    EFI_STATUS convert(setup_data* ext = nullptr, uint64_t ext_size = 0)
    {
        params.efi_info.efi_memdesc_size = sizeof(EFI_MEMORY_DESCRIPTOR);
        params.efi_info.efi_memmap_size = static_cast<uint32_t>(descs.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
        uint64_t address = reinterpret_cast<uint64_t>(descs.data());
        params.efi_info.efi_memmap = static_cast<uint32_t>(address);
        params.efi_info.efi_memmap_hi = static_cast<uint32_t>(address >> 32);
        // Where the extension is to be linked is worked out before the conversion; without a
        // buffer there is nothing to link and 0 is passed.
        return efi_convert_final_memmap(&params, ext, ext_size, ext ? efi_e820_ext_link(&params) : 0);
    }
    // Takes a start address and a count of 4 KiB pages; the padding, virtual start and attributes
    // are zero.
    void add(uint32_t type, uint64_t start, uint64_t pages) { descs.push_back({type, 0, start, 0, pages, 0}); }
};

// Twelve descriptors become seven entries. The first three are all RAM and cover 0 to 0x4000
// without a gap, so they form one entry; runtime code and memory-mapped I/O both become reserved
// and merge into 0x4000 to 0x6000. A range is compared with the last entry only, which is why the
// final one stays separate.
TEST_F(E820, TouchingRangesOfOneE820TypeMerge)
{
    add(EfiBootServicesCode, 0, 1);
    add(EfiBootServicesData, 0x1000, 1);
    add(EfiConventionalMemory, 0x2000, 2);
    add(EfiRuntimeServicesCode, 0x4000, 1);
    add(EfiMemoryMappedIO, 0x5000, 1);
    add(EfiConventionalMemory, 0x10000, 1); // a gap: a new entry
    add(16, 0x11000, 1);                    // skipped, does not break the merge
    add(EfiLoaderData, 0x11000, 1);
    add(EfiPersistentMemory, 0x20000, 1);
    add(EfiUnusableMemory, 0x21000, 1);
    add(EfiACPIReclaimMemory, 0x22000, 1);
    add(EfiConventionalMemory, 0x1000, 1); // touches an earlier entry, not the last one
    ASSERT_EQ(convert(), EFI_SUCCESS);
    struct {
        uint64_t addr, size;
        uint32_t type;
    } expect[] = {
        {0, 0x4000, E820_TYPE_RAM},        {0x4000, 0x2000, E820_TYPE_RESERVED},  {0x10000, 0x2000, E820_TYPE_RAM},
        {0x20000, 0x1000, E820_TYPE_PMEM}, {0x21000, 0x1000, E820_TYPE_UNUSABLE}, {0x22000, 0x1000, E820_TYPE_ACPI},
        {0x1000, 0x1000, E820_TYPE_RAM}};
    ASSERT_EQ(params.e820_entries, 7);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(params.e820_table[i].addr, expect[i].addr) << i;
        EXPECT_EQ(params.e820_table[i].size, expect[i].size) << i;
        EXPECT_EQ(params.e820_table[i].type, expect[i].type) << i;
    }
}

TEST_F(E820, UnacceptedMemoryIsRamAndNotedFirst)
{
    add(EfiConventionalMemory, 0x100000, 0x100);
    add(EfiUnacceptedMemoryType, 0x200000, 0x200);
    ASSERT_EQ(convert(), EFI_SUCCESS);
    ASSERT_EQ(stub_doubles::doubles().unaccepted.size(), 1u);
    // Recorded as start and end, not as start and size: 0x200 pages from 0x200000 end at 0x400000.
    EXPECT_EQ(stub_doubles::doubles().unaccepted[0], std::make_pair(uint64_t(0x200000), uint64_t(0x400000)));
    EXPECT_EQ(params.e820_entries, 1);
    // The unaccepted range begins where the conventional one ends, so they merge: 0x100000 +
    // 0x200000.
    EXPECT_EQ(params.e820_table[0].size, 0x300000u);
}

TEST_F(E820, WithoutRoomForTheRestTheConversionFails)
{
    for (int i = 0; i < 130; i++)
        add(i % 2 ? EfiACPIMemoryNVS : EfiReservedMemoryType, uint64_t(i) * 0x1000, 1);
    // Room for one entry, while 130 ranges less the 128 in the page leave two.
    alignas(8) uint8_t ext[16 + 20];
    EXPECT_EQ(convert(reinterpret_cast<setup_data*>(ext), sizeof ext), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(convert(nullptr, 0), EFI_BUFFER_TOO_SMALL);
}

// The extension goes behind the loader's chain. A chain the bounded walker refuses (found by the
// efimemmap fuzz target: a loop would be walked for ever) is not walked again: the extension goes
// at its head, ahead of the loader's nodes, which stay as they came.
TEST_F(E820, ExtensionGoesBehindTheChainOrAtTheHeadOfOneThatCannotBeWalked)
{
    for (int i = 0; i < 130; i++)
        add(i % 2 ? EfiACPIMemoryNVS : EfiReservedMemoryType, uint64_t(i) * 0x1000, 1);
    // Exactly the two entries that do not fit in the page, with no slack.
    alignas(8) uint8_t ext[16 + 2 * 20];
    auto* node = reinterpret_cast<setup_data*>(ext);
    setup_data first = {}, second = {};
    first.next = reinterpret_cast<uint64_t>(&second);
    params.hdr.setup_data = reinterpret_cast<uint64_t>(&first);
    ASSERT_EQ(convert(node, sizeof ext), EFI_SUCCESS);
    // The extension is hung on the last node, so the loader's own data is met first.
    EXPECT_EQ(second.next, reinterpret_cast<uint64_t>(node));
    EXPECT_EQ(node->next, 0u);
    EXPECT_EQ(node->len, 2u * 20);
    EXPECT_EQ(console_text(), "");

    // A loop, a node beyond the physical address space (never read), a node that claims more data
    // than any loader passes.
    struct {
        // The third value, ~0ull - 8, is so near the top that adding the 16-byte header wraps past
        // zero.
        uint64_t next;
        uint32_t len;
    } broken[] = {{reinterpret_cast<uint64_t>(&first), 0}, {1ull << 52, 0}, {~0ull - 8, 0}, {0, 0x20000000}};
    for (const auto& b : broken) {
        // Clears the console text, so each round must produce the warning once by itself.
        SetUp();
        second.next = b.next;
        second.len = b.len;
        params = {};
        params.hdr.setup_data = reinterpret_cast<uint64_t>(&first);
        ASSERT_EQ(convert(node, sizeof ext), EFI_SUCCESS) << std::hex << b.next << " " << b.len;
        EXPECT_EQ(params.hdr.setup_data, reinterpret_cast<uint64_t>(node));
        // The old head follows the extension, so the loader's nodes stay reachable.
        EXPECT_EQ(node->next, reinterpret_cast<uint64_t>(&first));
        EXPECT_EQ(node->type, SETUP_E820_EXT);
        // The broken link is left as it was; the conversion changes neither loader node.
        EXPECT_EQ(first.next, reinterpret_cast<uint64_t>(&second));
        EXPECT_EQ(second.next, b.next);
        EXPECT_EQ(console_text(),
                  log_line("\0014WARNING: Broken setup_data chain: the e820 extension goes at its head\n"));
    }
}

} // namespace
