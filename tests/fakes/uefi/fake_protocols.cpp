/*
 * Provides fake firmware protocols whose functions work on the record that holds the protocol,
 * with results a test can script. An add function places the record in fw().owned, fills in its
 * function pointers and publishes it; the stub's later calls then take a scripted status if one is
 * waiting, or act on the record's data. Open files are nodes that share their volume. The DXE
 * services get no This pointer and use the record added last.
 */
#include "tests/fakes/uefi/fake_protocols.h"

#include <cstring>

namespace fake_uefi {

namespace {

// The shared pointer in fw().owned keeps the record alive, so callers borrow the raw pointer and
// must not delete it.
template <typename T> T* own()
{
    auto p = std::make_shared<T>();
    fw().owned.push_back(p);
    return p.get();
}

// True means a scripted status was taken, even if it is EFI_SUCCESS. The callers return it at once
// and skip their normal work, so a scripted success leaves their outputs unfilled. An empty script
// means normal behaviour.
bool pop(std::deque<EFI_STATUS>& script, EFI_STATUS* status)
{
    if (script.empty())
        return false;
    *status = script.front();
    script.pop_front();
    return true;
}

EFIAPI EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN* size,
                            void* buffer)
{
    auto* lf = reinterpret_cast<load_file2*>(self);
    fw().calls.push_back("LoadFile(" + std::to_string(*size) + (buffer ? ",buffer)" : ",null)"));
    EFI_STATUS status;
    // A null buffer marks a size query, which has its own script so that queries and loads can be
    // made to fail separately.
    if (pop(buffer ? lf->load_script : lf->query_script, &status))
        return status;
    // The larger of the two sizes counts. With 3 bytes of data and a file_size of 4096, a 100-byte
    // buffer gets EFI_BUFFER_TOO_SMALL and a size of 4096.
    const uint64_t length = lf->file_size > lf->data.size() ? lf->file_size : lf->data.size();
    if (!buffer || *size < length) {
        *size = length;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!lf->data.empty())
        std::memcpy(buffer, lf->data.data(), lf->data.size());
    *size = lf->report_length != ~0ull ? lf->report_length : length;
    lf->loads++;
    return EFI_SUCCESS;
}

} // namespace

load_file2* add_initrd_load_file2(const std::vector<uint8_t>& data)
{
    auto* lf = own<load_file2>();
    lf->protocol.LoadFile = load_file;
    lf->data = data;
    EFI_HANDLE h = add_handle();
    install(h, EFI_LOAD_FILE2_PROTOCOL_GUID, lf);
    // The node's length field is 20 in little-endian order: 4 header bytes plus the 16-byte GUID.
    std::vector<uint8_t> dp = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
    const auto* g = reinterpret_cast<const uint8_t*>(&RAVEX_EFI_INITRD_MEDIA_GUID);
    dp.insert(dp.end(), g, g + 16);
    set_device_path(h, dp);
    return lf;
}

// One opened root or file. The protocol must stay the first member, because the file functions
// cast the This pointer back to the node.
struct file_node {
    EFI_FILE_PROTOCOL protocol;
    volume* owner;
    // Points into the owner's files map, so the entry must stay there while the node is in use.
    const std::vector<uint8_t>* data; // null for the volume root
    uint64_t position = 0;
};

namespace {

file_node* new_node(volume* v, const std::vector<uint8_t>* data);

EFIAPI EFI_STATUS file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name, uint64_t mode,
                            uint64_t)
{
    auto* node = reinterpret_cast<file_node*>(self);
    std::u16string n;
    for (; *name; name++)
        n.push_back(static_cast<char16_t>(*name));
    // Names are relative to the root either way.
    while (!n.empty() && n[0] == u'\\')
        n.erase(0, 1);
    // Logged without the leading backslashes and before the checks, so refused opens show up too.
    fw().calls.push_back("Open(" + std::string(n.begin(), n.end()) + ")");
    if (mode != EFI_FILE_MODE_READ)
        return EFI_INVALID_PARAMETER;
    auto it = node->owner->files.find(n);
    if (it == node->owner->files.end())
        return EFI_NOT_FOUND;
    *out = &new_node(node->owner, &it->second)->protocol;
    return EFI_SUCCESS;
}

// Only lowers the count of open handles; the node itself stays in the volume's nodes.
EFIAPI EFI_STATUS file_close(EFI_FILE_PROTOCOL* self)
{
    reinterpret_cast<file_node*>(self)->owner->open_handles--;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer)
{
    auto* node = reinterpret_cast<file_node*>(self);
    volume* v = node->owner;
    // Records the length asked for, before it is cut down below.
    v->reads.push_back(*size);
    if (v->zero_reads) {
        *size = 0;
        return EFI_SUCCESS;
    }
    uint64_t left = node->data->size() - node->position;
    // With 10 bytes left, a request for 8 and a max_read of 4, this gives 4. At the end of the
    // file it gives 0, which is how UEFI reports end of file.
    uint64_t n = std::min<uint64_t>({*size, left, v->max_read});
    if (n)
        std::memcpy(buffer, node->data->data() + node->position, n);
    // Advances by the bytes really copied; overreport changes only the length told to the caller.
    // As n never exceeds left, the subtraction above cannot wrap.
    node->position += n;
    *size = n + v->overreport;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID*, UINTN* size, void* buffer)
{
    auto* node = reinterpret_cast<file_node*>(self);
    if (*size < sizeof(EFI_FILE_INFO))
        return EFI_BUFFER_TOO_SMALL;
    EFI_FILE_INFO info = {};
    info.Size = sizeof info;
    info.FileSize = node->data ? node->data->size() : 0;
    std::memcpy(buffer, &info, sizeof info);
    return EFI_SUCCESS;
}

// The volume owns the node. Holding it by unique_ptr means that growth of the vector moves
// pointers, not nodes, so protocol pointers already handed out stay valid.
file_node* new_node(volume* v, const std::vector<uint8_t>* data)
{
    auto node = std::make_unique<file_node>();
    node->protocol = {};
    node->protocol.Open = file_open;
    node->protocol.Close = file_close;
    node->protocol.Read = file_read;
    node->protocol.GetInfo = file_get_info;
    node->owner = v;
    node->data = data;
    v->open_handles++;
    v->nodes.push_back(std::move(node));
    return v->nodes.back().get();
}

EFIAPI EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root)
{
    auto* v = reinterpret_cast<volume*>(self);
    fw().calls.push_back("OpenVolume()");
    EFI_STATUS status;
    if (pop(v->open_volume_script, &status))
        return status;
    *root = &new_node(v, nullptr)->protocol;
    return EFI_SUCCESS;
}

} // namespace

volume* add_volume(EFI_HANDLE handle)
{
    auto* v = own<volume>();
    v->protocol.Revision = 0x10000;
    v->protocol.OpenVolume = open_volume;
    install(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, v);
    return v;
}

namespace {

// ConvertTextToDevicePath receives no This pointer, so the record is found by its GUID among all
// handles; if several are installed, the last one found is used. add_text_to_path must have run
// first.
EFIAPI EFI_DEVICE_PATH_PROTOCOL* convert_text(const CHAR16* text)
{
    auto* t = static_cast<text_to_path*>(nullptr);
    for (auto& h : fw().handles)
        for (auto& p : h->protocols)
            if (!std::memcmp(&p.first, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, sizeof(EFI_GUID)))
                t = static_cast<text_to_path*>(p.second);
    std::u16string s;
    for (; *text; text++)
        s.push_back(static_cast<char16_t>(*text));
    fw().calls.push_back("ConvertTextToDevicePath(" + std::string(s.begin(), s.end()) + ")");
    auto it = t->paths.find(s);
    if (it == t->paths.end())
        return nullptr;
    // Each call hands out a fresh copy, so a caller that edits its path leaves the entry in paths
    // unchanged.
    t->handed_out.push_back(it->second);
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(t->handed_out.back().data());
}

} // namespace

text_to_path* add_text_to_path()
{
    auto* t = own<text_to_path>();
    t->protocol.ConvertTextToDevicePath = convert_text;
    t->handed_out.reserve(64); // pointers handed out stay valid
    install(add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, t);
    return t;
}

namespace {

EFIAPI EFI_STATUS get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length, uint8_t* out)
{
    auto* r = reinterpret_cast<rng*>(self);
    r->calls.push_back(std::string(algorithm ? "raw," : "default,") + std::to_string(length));
    EFI_STATUS status;
    // The script comes before the raw_supported test, so a scripted status wins for either
    // algorithm.
    if (pop(r->script, &status))
        return status;
    if (algorithm && !r->raw_supported)
        return EFI_UNSUPPORTED;
    // next carries over between calls: a first request for 4 bytes yields 0x10 to 0x13 and the
    // following one starts at 0x14. It wraps to 0 after 0xff.
    for (UINTN i = 0; i < length; i++)
        out[i] = r->next++;
    return EFI_SUCCESS;
}

// Copies the measured bytes and the event record during the call, so the test can still inspect
// them after the stub reuses its buffers. data must be an address readable in this process, and
// record->Size must cover the whole record.
void record_event(std::vector<tcg2_event>& events, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t length,
                  EFI_TCG2_EVENT* record)
{
    tcg2_event e;
    e.flags = flags;
    e.data_address = data;
    e.data_size = length;
    const auto* d = reinterpret_cast<const uint8_t*>(data);
    e.data.assign(d, d + length);
    const auto* r = reinterpret_cast<const uint8_t*>(record);
    e.record.assign(r, r + record->Size);
    events.push_back(e);
}

EFIAPI EFI_STATUS tcg2_hash(EFI_TCG2_PROTOCOL* self, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t length,
                            EFI_TCG2_EVENT* record)
{
    auto* t = reinterpret_cast<tcg2*>(self);
    EFI_STATUS status;
    if (pop(t->hash_script, &status))
        return status;
    record_event(t->events, flags, data, length, record);
    return EFI_SUCCESS;
}

// Turns offsets into addresses: with log bytes at 0x1000, start 16 and last 32, the log is at
// 0x1010 and its last entry at 0x1030. An empty log gives 0 for both. The addresses point into the
// vector, so it must not be resized while they are in use.
EFI_STATUS hand_log(std::vector<uint8_t>& log, uint64_t start, uint64_t last, EFI_PHYSICAL_ADDRESS* location,
                    EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated)
{
    *location = log.empty() ? 0 : reinterpret_cast<uint64_t>(log.data()) + start;
    *last_entry = last == ~0ull || log.empty() ? 0 : *location + last;
    *truncated = 0;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS tcg2_get_log(EFI_TCG2_PROTOCOL* self, uint32_t format, EFI_PHYSICAL_ADDRESS* location,
                               EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated)
{
    auto* t = reinterpret_cast<tcg2*>(self);
    fw().calls.push_back("GetEventLog(" + std::to_string(format) + ")");
    // Format 1 is the TCG 1.2 log and format 2 the crypto-agile one. Both are answered from the
    // same bytes, so a test must fill log to suit the format it offers.
    if ((format == 2 && !t->agile) || (format == 1 && !t->tcg12))
        return EFI_INVALID_PARAMETER;
    return hand_log(t->log, t->log_start, t->last_entry_offset, location, last_entry, truncated);
}

EFIAPI EFI_STATUS cc_hash(EFI_CC_MEASUREMENT_PROTOCOL* self, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t length,
                          EFI_TCG2_EVENT* record)
{
    record_event(reinterpret_cast<cc_measurement*>(self)->events, flags, data, length, record);
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS cc_map(EFI_CC_MEASUREMENT_PROTOCOL* self, uint32_t, uint32_t* index)
{
    auto* c = reinterpret_cast<cc_measurement*>(self);
    // Counts scripted failures as well. The PCR index is ignored: every PCR maps to mr_index.
    c->map_calls++;
    EFI_STATUS status;
    if (pop(c->map_script, &status))
        return status;
    *index = c->mr_index;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS cc_get_log(EFI_CC_MEASUREMENT_PROTOCOL* self, uint32_t, EFI_PHYSICAL_ADDRESS* location,
                             EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated)
{
    auto* c = reinterpret_cast<cc_measurement*>(self);
    return hand_log(c->log, c->log_start, c->last_entry_offset, location, last_entry, truncated);
}

// Zero prints as "0" without the 0x prefix, which matters when comparing logged calls.
std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
    return buf;
}

// Logs the call and takes a scripted status if there is one; a null script means the call always
// succeeds. Set and clear do not alter the record's attributes, so a later get still answers the
// value the test chose.
EFI_STATUS memattr_call(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, const char* what, EFI_PHYSICAL_ADDRESS base,
                        uint64_t length, uint64_t attributes, std::deque<EFI_STATUS>* script)
{
    auto* m = reinterpret_cast<memory_attribute*>(self);
    m->calls.push_back(std::string(what) + "," + hex(base) + "," + hex(length) + "," + hex(attributes));
    EFI_STATUS status;
    if (script && pop(*script, &status))
        return status;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS memattr_get(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                              uint64_t* attributes)
{
    *attributes = reinterpret_cast<memory_attribute*>(self)->attributes;
    return memattr_call(self, "get", base, length, 0, nullptr);
}

EFIAPI EFI_STATUS memattr_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                              uint64_t attributes)
{
    return memattr_call(self, "set", base, length, attributes, &reinterpret_cast<memory_attribute*>(self)->set_script);
}

EFIAPI EFI_STATUS memattr_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                uint64_t attributes)
{
    return memattr_call(self, "clear", base, length, attributes,
                        &reinterpret_cast<memory_attribute*>(self)->clear_script);
}

// The record used by gcd_get and gcd_set, borrowed from fw().owned. add_dxe_services must set it
// before either is called.
dxe_services* current_dxe;

EFIAPI EFI_STATUS gcd_get(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out)
{
    current_dxe->calls.push_back("get," + hex(address));
    // Comparing the distance from the base avoids computing an end address, which could overflow
    // for a range at the top of the address space. The first matching range wins.
    for (auto& d : current_dxe->spaces)
        if (address >= d.BaseAddress && address - d.BaseAddress < d.Length) {
            *out = d;
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

// Only logs the request; the descriptors in spaces keep their attributes.
EFIAPI EFI_STATUS gcd_set(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes)
{
    current_dxe->calls.push_back("set," + hex(base) + "," + hex(length) + "," + hex(attributes));
    EFI_STATUS status;
    if (pop(current_dxe->set_script, &status))
        return status;
    return EFI_SUCCESS;
}

} // namespace

rng* add_rng()
{
    auto* r = own<rng>();
    r->protocol.GetRNG = get_rng;
    install(add_handle(), EFI_RNG_PROTOCOL_GUID, r);
    return r;
}

// A new record offers both log formats but has no log bytes, so GetEventLog succeeds with both
// addresses 0 until a test fills log.
tcg2* add_tcg2()
{
    auto* t = own<tcg2>();
    t->protocol.GetEventLog = tcg2_get_log;
    t->protocol.HashLogExtendEvent = tcg2_hash;
    install(add_handle(), EFI_TCG2_PROTOCOL_GUID, t);
    return t;
}

cc_measurement* add_cc_measurement()
{
    auto* c = own<cc_measurement>();
    c->protocol.GetEventLog = cc_get_log;
    c->protocol.HashLogExtendEvent = cc_hash;
    c->protocol.MapPcrToMrIndex = cc_map;
    install(add_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, c);
    return c;
}

memory_attribute* add_memory_attribute()
{
    auto* m = own<memory_attribute>();
    m->protocol.GetMemoryAttributes = memattr_get;
    m->protocol.SetMemoryAttributes = memattr_set;
    m->protocol.ClearMemoryAttributes = memattr_clear;
    install(add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, m);
    return m;
}

dxe_services* add_dxe_services()
{
    auto* d = own<dxe_services>();
    d->table = {};
    d->table.Hdr.Signature = DXE_SERVICES_SIGNATURE;
    d->table.GetMemorySpaceDescriptor = gcd_get;
    d->table.SetMemorySpaceAttributes = gcd_set;
    current_dxe = d;
    add_table(DXE_SERVICES_TABLE_GUID, &d->table);
    return d;
}

} // namespace fake_uefi
