#include "tests/fakes/uefi/fake_uefi.h"

#include "efistub/stub.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake_uefi {

namespace {

firmware* current;

// Maps [base, base + size) once, pages committed on first touch.
void map_arena(uint64_t base, uint64_t size, bool& mapped)
{
    if (mapped)
        return;
    void* p = mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(base)) {
        std::fprintf(stderr, "fake_uefi: cannot map an arena at %#llx\n", static_cast<unsigned long long>(base));
        std::abort();
    }
    mapped = true;
}

void ensure_arena()
{
    // Static, so the mapping is made once per process and outlives each reset().
    static bool mapped = false;
    map_arena(ARENA_BASE, ARENA_SIZE, mapped);
}

void ensure_high_arena()
{
    static bool mapped = false;
    map_arena(HIGH_ARENA_BASE, HIGH_ARENA_SIZE, mapped);
}

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

bool enter(const std::string& name, const std::string& args, EFI_STATUS* status)
{
    firmware& f = *current;
    if (f.before_call)
        f.before_call(name);
    f.calls.push_back(name + "(" + args + ")");
    if (f.exited_boot_services && name != "GetVariable" && name != "SetVariable")
        f.calls_after_exit.push_back(name);
    auto it = f.script.find(name);
    if (it != f.script.end() && !it->second.empty()) {
        *status = it->second.front();
        it->second.pop_front();
        return *status != PASS_THROUGH;
    }
    return false;
}

namespace {

// A new key makes the one from an earlier GetMemoryMap stale, and exit_boot_services then refuses
// it.
void changed_map() { current->map_key++; }

void merge_free_ranges()
{
    auto& m = current->map;
    std::sort(m.begin(), m.end(), [](const range& a, const range& b) { return a.start < b.start; });
    for (size_t i = 0; i + 1 < m.size();) {
        range &a = m[i], &b = m[i + 1];
        if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory && a.attribute == b.attribute &&
            a.start + a.pages * EFI_PAGE_SIZE == b.start) {
            a.pages += b.pages;
            m.erase(m.begin() + i + 1);
        } else {
            i++;
        }
    }
}

// Carves [start, start + pages) out of free range i and gives it type.
void carve(size_t i, uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type)
{
    auto& m = current->map;
    range r = m[i];
    uint64_t end = start + pages * EFI_PAGE_SIZE, r_end = r.start + r.pages * EFI_PAGE_SIZE;
    m.erase(m.begin() + i);
    if (r.start < start)
        m.push_back({r.type, r.start, (start - r.start) / EFI_PAGE_SIZE, r.attribute});
    m.push_back({type, start, pages, r.attribute});
    if (end < r_end)
        m.push_back({r.type, end, (r_end - end) / EFI_PAGE_SIZE, r.attribute});
    std::sort(m.begin(), m.end(), [](const range& a, const range& b) { return a.start < b.start; });
    current->pages[start] = {type, pages};
    changed_map();
}

// True only if the whole range has host memory behind it. Comparing differences rather than end
// addresses avoids overflow near the top of the address space.
bool in_arena(uint64_t start, uint64_t bytes)
{
    auto inside = [&](uint64_t base, uint64_t size) {
        return start >= base && bytes <= size && start - base <= size - bytes;
    };
    return inside(ARENA_BASE, ARENA_SIZE) || inside(HIGH_ARENA_BASE, HIGH_ARENA_SIZE);
}

EFIAPI EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE kind, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* address)
{
    EFI_STATUS status;
    if (enter("AllocatePages",
              std::to_string(kind) + "," + std::to_string(type) + "," + std::to_string(pages) + "," + hex(*address),
              &status))
        return status;
    auto& m = current->map;
    uint64_t bytes = pages * EFI_PAGE_SIZE;
    if (pages == 0) {
        // Nothing to reserve; the answer only has to be a valid address.
        *address = ARENA_BASE;
        return EFI_SUCCESS;
    }
    if (kind == AllocateAddress) {
        for (size_t i = 0; i < m.size(); i++) {
            const range& r = m[i];
            if (r.type == EfiConventionalMemory && *address >= r.start &&
                *address + bytes <= r.start + r.pages * EFI_PAGE_SIZE) {
                carve(i, *address, pages, type);
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    }
    uint64_t limit = kind == AllocateMaxAddress ? *address : ~0ull;
    // Highest fitting place in backed memory, as firmware commonly does.
    size_t best = m.size();
    uint64_t best_start = 0;
    for (size_t i = 0; i < m.size(); i++) {
        const range& r = m[i];
        if (r.type != EfiConventionalMemory || !in_arena(r.start, r.pages * EFI_PAGE_SIZE) || r.pages < pages)
            continue;
        uint64_t top = r.start + r.pages * EFI_PAGE_SIZE;
        if (limit != ~0ull && top > limit + 1)
            top = (limit + 1) & ~(EFI_PAGE_SIZE - 1);
        if (top < r.start + bytes)
            continue;
        uint64_t start = top - bytes;
        if (best == m.size() || start > best_start) {
            best = i;
            best_start = start;
        }
    }
    if (best == m.size())
        return EFI_OUT_OF_RESOURCES;
    carve(best, best_start, pages, type);
    if (current->poison_pages)
        std::memset(reinterpret_cast<void*>(best_start), 0xa5, bytes);
    *address = best_start;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages)
{
    EFI_STATUS status;
    if (enter("FreePages", hex(address) + "," + std::to_string(pages), &status))
        return status;
    auto it = current->pages.find(address);
    if (it == current->pages.end() || it->second.pages != pages) {
        current->bad_frees.push_back("FreePages(" + hex(address) + "," + std::to_string(pages) + ")");
        return EFI_NOT_FOUND;
    }
    current->pages.erase(it);
    for (range& r : current->map)
        if (r.start == address && r.pages == pages)
            r.type = EfiConventionalMemory;
    merge_free_ranges();
    changed_map();
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* buffer, UINTN* key, UINTN* descriptor_size,
                                 uint32_t* version)
{
    EFI_STATUS status;
    if (enter("GetMemoryMap", std::to_string(*size), &status))
        return status;
    firmware& f = *current;
    uint64_t needed = f.map.size() * f.descriptor_size;
    *descriptor_size = f.descriptor_size;
    if (*size < needed || !buffer) {
        *size = needed + f.size_query_bias;
        return EFI_BUFFER_TOO_SMALL;
    }
    const UINTN room = *size;
    auto* out = reinterpret_cast<uint8_t*>(buffer);
    std::memset(out, 0, needed);
    for (size_t i = 0; i < f.map.size(); i++) {
        EFI_MEMORY_DESCRIPTOR d = {};
        d.Type = f.map[i].type;
        d.PhysicalStart = f.map[i].start;
        d.NumberOfPages = f.map[i].pages;
        d.Attribute = f.map[i].attribute;
        // A stride below a descriptor's size holds only its first bytes (as a broken firmware writes them).
        std::memcpy(out + i * f.descriptor_size, &d, std::min<uint64_t>(f.descriptor_size, sizeof d));
    }
    *size = (f.read_reports_room ? room : needed) + f.read_size_bias;
    *key = f.map_key;
    *version = f.descriptor_version;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** out)
{
    EFI_STATUS status;
    if (enter("AllocatePool", std::to_string(type) + "," + std::to_string(size), &status))
        return status;
    void* p = std::malloc(size ? size : 1);
    std::memset(p, 0x5a, size);
    current->pools[p] = {type, size};
    *out = p;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS free_pool(void* p)
{
    EFI_STATUS status;
    if (enter("FreePool", "", &status))
        return status;
    auto it = current->pools.find(p);
    if (it == current->pools.end()) {
        current->bad_frees.push_back("FreePool");
        return EFI_INVALID_PARAMETER;
    }
    current->pools.erase(it);
    std::free(p);
    return EFI_SUCCESS;
}

bool guid_eq(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void* find_protocol(handle_record* h, const EFI_GUID& guid)
{
    for (auto& p : h->protocols)
        if (guid_eq(p.first, guid))
            return p.second;
    return nullptr;
}

bool is_handle(EFI_HANDLE handle)
{
    for (auto& h : current->handles)
        if (h.get() == handle)
            return true;
    return false;
}

EFIAPI EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** out)
{
    EFI_STATUS status;
    if (enter("HandleProtocol", guid_text(*guid), &status))
        return status;
    if (!is_handle(handle))
        return EFI_INVALID_PARAMETER;
    void* p = find_protocol(static_cast<handle_record*>(handle), *guid);
    if (!p)
        return EFI_UNSUPPORTED;
    *out = p;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS locate_protocol(const EFI_GUID* guid, void*, void** out)
{
    EFI_STATUS status;
    if (enter("LocateProtocol", guid_text(*guid), &status)) {
        *out = nullptr;
        return status;
    }
    for (auto& h : current->handles)
        if (void* p = find_protocol(h.get(), *guid)) {
            *out = p;
            return EFI_SUCCESS;
        }
    *out = nullptr;
    return EFI_NOT_FOUND;
}

EFIAPI EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID* guid, void*, UINTN* size, EFI_HANDLE* buffer)
{
    EFI_STATUS status;
    if (enter("LocateHandle", guid_text(*guid), &status))
        return status;
    std::vector<EFI_HANDLE> found;
    for (auto& h : current->handles)
        if (find_protocol(h.get(), *guid))
            found.push_back(h.get());
    if (found.empty())
        return EFI_NOT_FOUND;
    UINTN needed = found.size() * sizeof(EFI_HANDLE);
    if (*size < needed || !buffer) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

// Length of the device path at dp up to (not including) its end node.
size_t path_length(const uint8_t* dp)
{
    size_t n = 0;
    while (!(dp[n] == END_DEVICE_PATH_TYPE && dp[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
        size_t len = dp[n + 2] | (dp[n + 3] << 8);
        if (len < 4)
            break;
        n += len;
    }
    return n;
}

EFIAPI EFI_STATUS locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** dp, EFI_HANDLE* handle)
{
    EFI_STATUS status;
    if (enter("LocateDevicePath", guid_text(*guid), &status))
        return status;
    if (!dp || !*dp)
        return EFI_INVALID_PARAMETER;
    const uint8_t* path = reinterpret_cast<const uint8_t*>(*dp);
    size_t total = path_length(path);
    handle_record* best = nullptr;
    size_t best_len = 0;
    for (auto& h : current->handles) {
        const auto& mine = h->device_path;
        if (!find_protocol(h.get(), *guid) || mine.empty() || mine.size() > total)
            continue;
        if (std::memcmp(mine.data(), path, mine.size()) == 0 && (!best || mine.size() > best_len)) {
            best = h.get();
            best_len = mine.size();
        }
    }
    if (!best)
        return EFI_NOT_FOUND;
    *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(path + best_len));
    *handle = best;
    return EFI_SUCCESS;
}

// Must follow each change to tables: the vector may move its storage, and the stub reads the count
// and pointer straight from the system table.
void sync_tables()
{
    current->systab.NumberOfTableEntries = current->tables.size();
    current->systab.ConfigurationTable = current->tables.empty() ? nullptr : current->tables.data();
}

EFIAPI EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table)
{
    EFI_STATUS status;
    if (enter("InstallConfigurationTable", guid_text(*guid) + (table ? "" : ",null"), &status))
        return status;
    auto& t = current->tables;
    for (size_t i = 0; i < t.size(); i++)
        if (guid_eq(t[i].VendorGuid, *guid)) {
            if (table)
                t[i].VendorTable = table;
            else
                t.erase(t.begin() + i);
            sync_tables();
            return EFI_SUCCESS;
        }
    if (!table)
        return EFI_NOT_FOUND;
    t.push_back({*guid, table});
    sync_tables();
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS exit_image(EFI_HANDLE, EFI_STATUS code, UINTN, CHAR16*)
{
    EFI_STATUS status;
    (void)enter("Exit", hex(code), &status);
    current->exit_status = code;
    std::longjmp(current->jump, static_cast<int>(outcome::exited) + 1);
}

EFIAPI EFI_STATUS exit_boot_services(EFI_HANDLE, UINTN key)
{
    EFI_STATUS status;
    if (enter("ExitBootServices", std::to_string(key), &status))
        return status;
    // Succeeds only if the map has not changed since GetMemoryMap returned this key. After a
    // refusal boot services stay usable, so the stub can fetch the map again and retry.
    if (key != current->map_key)
        return EFI_INVALID_PARAMETER;
    current->exited_boot_services = true;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text)
{
    std::u16string s;
    while (*text)
        s.push_back(static_cast<char16_t>(*text++));
    current->console += s;
    current->console_writes.push_back(s);
    if (current->exited_boot_services)
        current->calls_after_exit.push_back("OutputString");
    return EFI_SUCCESS;
}

std::u16string to_u16(const CHAR16* name)
{
    std::u16string s;
    while (*name)
        s.push_back(static_cast<char16_t>(*name++));
    return s;
}

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

EFIAPI EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* guid, uint32_t* attributes, UINTN* size, void* data)
{
    std::u16string n = to_u16(name);
    EFI_STATUS status;
    if (enter("GetVariable", narrow(n) + "," + std::to_string(*size), &status))
        return status;
    auto it = current->variables.find({n, guid_text(*guid)});
    if (it == current->variables.end())
        return EFI_NOT_FOUND;
    const variable& v = it->second;
    if (*size < v.data.size() || !data) {
        *size = v.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attributes)
        *attributes = v.attributes;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS set_variable(const CHAR16* name, const EFI_GUID* guid, uint32_t attributes, UINTN size, void* data)
{
    std::u16string n = to_u16(name);
    EFI_STATUS status;
    if (enter("SetVariable", narrow(n) + "," + std::to_string(attributes) + "," + std::to_string(size), &status))
        return status;
    current->variable_writes.push_back(narrow(n));
    auto key = std::make_pair(n, guid_text(*guid));
    if (size == 0) {
        if (!current->variables.erase(key))
            return EFI_NOT_FOUND;
        return EFI_SUCCESS;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    current->variables[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
    return EFI_SUCCESS;
}

} // namespace

firmware& fw() { return *current; }

EFI_SYSTEM_TABLE* systab() { return &current->systab; }

void reset()
{
    ensure_arena();
    static firmware* storage = nullptr;
    if (storage) {
        for (auto& p : storage->pools)
            std::free(p.first);
        delete storage;
    }
    storage = new firmware();
    current = storage;
    firmware& f = *current;
    f.vendor = u"Fake";
    f.vendor.push_back(0);
    f.systab = {};
    f.systab.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    f.systab.Hdr.Revision = 0x00020046;
    f.systab.FirmwareVendor = reinterpret_cast<CHAR16*>(f.vendor.data());
    f.systab.ConOut = &f.con_out;
    f.systab.BootServices = &f.bs;
    f.systab.RuntimeServices = &f.rt;
    f.bs = {};
    f.bs.AllocatePages = allocate_pages;
    f.bs.FreePages = free_pages;
    f.bs.GetMemoryMap = get_memory_map;
    f.bs.AllocatePool = allocate_pool;
    f.bs.FreePool = free_pool;
    f.bs.HandleProtocol = handle_protocol;
    f.bs.LocateHandle = locate_handle;
    f.bs.LocateDevicePath = locate_device_path;
    f.bs.InstallConfigurationTable = install_configuration_table;
    f.bs.Exit = exit_image;
    f.bs.ExitBootServices = exit_boot_services;
    f.bs.LocateProtocol = locate_protocol;
    f.rt = {};
    f.rt.GetVariable = get_variable;
    f.rt.SetVariable = set_variable;
    f.con_out = {};
    f.con_out.OutputString = output_string;
    f.map = {{EfiConventionalMemory, ARENA_BASE, ARENA_SIZE / EFI_PAGE_SIZE, 0}};
}

outcome run(const std::function<void()>& code)
{
    int r = setjmp(current->jump);
    if (r != 0)
        return static_cast<outcome>(r - 1);
    code();
    return outcome::returned;
}

void set_map(const std::vector<range>& ranges)
{
    current->map = ranges;
    changed_map();
}

void add_range(const range& r)
{
    current->map.push_back(r);
    changed_map();
}

void add_high_memory(uint64_t bytes)
{
    if (bytes > HIGH_ARENA_SIZE) {
        std::fprintf(stderr, "fake_uefi: %#llx bytes do not fit the high arena\n",
                     static_cast<unsigned long long>(bytes));
        std::abort();
    }
    ensure_high_arena();
    // Drop whatever an earlier test left there: the pages read zero again and cost nothing.
    madvise(reinterpret_cast<void*>(HIGH_ARENA_BASE), HIGH_ARENA_SIZE, MADV_DONTNEED);
    add_range({EfiConventionalMemory, HIGH_ARENA_BASE, bytes / EFI_PAGE_SIZE, 0});
}

size_t pool_count(EFI_MEMORY_TYPE type)
{
    return std::count_if(current->pools.begin(), current->pools.end(),
                         [type](const auto& p) { return p.second.type == type; });
}

size_t page_allocations(EFI_MEMORY_TYPE type)
{
    return std::count_if(current->pages.begin(), current->pages.end(),
                         [type](const auto& p) { return p.second.type == type; });
}

EFI_HANDLE add_handle()
{
    // Handles are held by pointer, so adding more does not change the address of an earlier one.
    current->handles.push_back(std::make_unique<handle_record>());
    return current->handles.back().get();
}

void install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface)
{
    static_cast<handle_record*>(handle)->protocols.push_back({guid, interface});
}

void set_device_path(EFI_HANDLE handle, const std::vector<uint8_t>& path)
{
    static_cast<handle_record*>(handle)->device_path = path;
}

void add_table(const EFI_GUID& guid, void* t)
{
    current->tables.push_back({guid, t});
    sync_tables();
}

void* table(const EFI_GUID& guid)
{
    for (auto& t : current->tables)
        if (guid_eq(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                  const std::vector<uint8_t>& data)
{
    current->variables[{name, guid_text(guid)}] = {attributes, data};
}

const variable* find_variable(const std::u16string& name, const EFI_GUID& guid)
{
    auto it = current->variables.find({name, guid_text(guid)});
    return it == current->variables.end() ? nullptr : &it->second;
}

size_t count_calls(const std::string& name)
{
    size_t n = 0;
    for (auto& c : current->calls)
        if (c.compare(0, name.size() + 1, name + "(") == 0)
            n++;
    return n;
}

std::vector<std::string> call_names()
{
    std::vector<std::string> names;
    for (auto& c : current->calls)
        names.push_back(c.substr(0, c.find('(')));
    return names;
}

std::string console_text()
{
    std::string s;
    // Characters above 0xff become a question mark instead of being cut to a misleading low byte.
    for (char16_t c : current->console)
        s.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    return s;
}

std::string guid_text(const EFI_GUID& g)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

} // namespace fake_uefi

// The stub's machine seam on the host: every way out returns to fake_uefi::run.
void efi_enter_kernel(uint64_t entry, boot_params* params)
{
    fake_uefi::fw().kernel_entry = entry;
    fake_uefi::fw().kernel_params = params;
    std::longjmp(fake_uefi::fw().jump, static_cast<int>(fake_uefi::outcome::entered_kernel) + 1);
}

void efi_halt_forever() { std::longjmp(fake_uefi::fw().jump, static_cast<int>(fake_uefi::outcome::halted) + 1); }

void efi_run_level_switch(uint64_t code, uint64_t top_table)
{
    // Returns normally, unlike the two functions above, so the stub continues as if the switch had
    // been made.
    fake_uefi::fw().level_switch_code = code;
    fake_uefi::fw().level_switch_table = top_table;
}

// Only counts the call; clearing the real BSS would wipe the test program's own variables.
void efi_clear_bss() { fake_uefi::fw().bss_clears++; }
