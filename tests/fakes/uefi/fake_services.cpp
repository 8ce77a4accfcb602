// Fake console input, timer events, Stall, DisconnectController, SMBIOS and Apple's set-OS
// protocol.
#include <cstring>
#include <memory>

#include "tests/fakes/uefi/fake_devices.h"

namespace fake_uefi {

namespace {

devices* state;
apple_set_os* current_apple;

// Made-up event values that are only compared and never dereferenced. They must differ so that
// wait_for_event can tell the key event from the timer.
EFI_EVENT const KEY_EVENT = reinterpret_cast<EFI_EVENT>(0x1000);
EFI_EVENT const TIMER_EVENT = reinterpret_cast<EFI_EVENT>(0x2000);

EFIAPI EFI_STATUS create_event(uint32_t type, EFI_TPL, void*, void*, EFI_EVENT* event)
{
    EFI_STATUS status;
    if (enter("CreateEvent", std::to_string(type), &status))
        return status;
    state->open_events++;
    *event = TIMER_EVENT;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS set_timer(EFI_EVENT, uint32_t type, uint64_t time)
{
    EFI_STATUS status;
    if (enter("SetTimer", std::to_string(type) + "," + std::to_string(time), &status))
        return status;
    // No clock runs; the time is only noted, and wait_for_event decides at once whether the timer
    // has expired.
    state->timers.push_back(time);
    return EFI_SUCCESS;
}

// A pending key signals the key event; otherwise the timer expires.
EFIAPI EFI_STATUS wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index)
{
    EFI_STATUS status;
    if (enter("WaitForEvent", std::to_string(count), &status))
        return status;
    if (count != 2 || events[0] != KEY_EVENT || events[1] != TIMER_EVENT)
        return EFI_INVALID_PARAMETER;
    *index = state->keys.empty() ? 1 : 0;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS close_event(EFI_EVENT)
{
    EFI_STATUS status;
    if (enter("CloseEvent", "", &status))
        return status;
    state->open_events--;
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS stall(UINTN us)
{
    EFI_STATUS status;
    if (enter("Stall", std::to_string(us), &status))
        return status;
    // Returns at once, so tests with long delays stay fast and check the noted microseconds
    // instead.
    state->stalls.push_back(us);
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS disconnect_controller(EFI_HANDLE handle, EFI_HANDLE driver, EFI_HANDLE child)
{
    EFI_STATUS status;
    // Logs "all" only when both driver and child are null, which asks for every driver to be
    // disconnected from the handle.
    if (enter("DisconnectController", driver || child ? "driver" : "all", &status))
        return status;
    state->disconnected.push_back(handle);
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key)
{
    EFI_STATUS status;
    if (enter("ReadKeyStroke", "", &status))
        return status;
    if (!state->read_key_script.empty()) {
        status = state->read_key_script.front();
        state->read_key_script.pop_front();
        return status;
    }
    if (state->keys.empty())
        return EFI_NOT_READY;
    *key = state->keys.front();
    state->keys.pop_front();
    return EFI_SUCCESS;
}

EFIAPI EFI_STATUS smbios_get_next(EFI_SMBIOS_PROTOCOL* self, uint16_t* handle, uint8_t* type, smbios_header** record,
                                  EFI_HANDLE*)
{
    auto* s = reinterpret_cast<smbios*>(self);
    s->calls.push_back(std::to_string(*handle) + "," + (type ? std::to_string(*type) : "any"));
    EFI_STATUS status;
    if (enter("SmbiosGetNext", "", &status))
        return status;
    size_t start = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : size_t(*handle) + 1;
    for (size_t i = start; i < s->records.size(); i++) {
        auto& r = s->records[i];
        if (type && r[0] != *type)
            continue;
        *handle = static_cast<uint16_t>(i);
        *record = reinterpret_cast<smbios_header*>(r.data());
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS apple_call(std::deque<EFI_STATUS>& script, const std::string& call)
{
    current_apple->calls.push_back(call);
    if (script.empty())
        return EFI_SUCCESS;
    EFI_STATUS status = script.front();
    script.pop_front();
    return status;
}

EFIAPI EFI_STATUS apple_set_vendor(const char* text)
{
    return apple_call(current_apple->vendor_script, std::string("vendor:") + text);
}

EFIAPI EFI_STATUS apple_set_version(const char* text)
{
    return apple_call(current_apple->version_script, std::string("version:") + text);
}

} // namespace

devices& dev() { return *state; }

void reset_devices()
{
    static std::unique_ptr<devices> storage;
    storage = std::make_unique<devices>();
    state = storage.get();
    current_apple = nullptr;
    state->con_in = {};
    state->con_in.ReadKeyStroke = read_key_stroke;
    state->con_in.WaitForKey = KEY_EVENT;
    EFI_BOOT_SERVICES& bs = fw().bs;
    bs.CreateEvent = create_event;
    bs.SetTimer = set_timer;
    bs.WaitForEvent = wait_for_event;
    bs.CloseEvent = close_event;
    bs.Stall = stall;
    bs.DisconnectController = disconnect_controller;
    set_console_input(true);
}

// A null ConIn is how the stub sees a machine without console input. The keys in state are left
// alone, so input can be switched back on.
void set_console_input(bool present) { fw().systab.ConIn = present ? &state->con_in : nullptr; }

smbios* add_smbios()
{
    auto s = std::make_shared<smbios>();
    fw().owned.push_back(s);
    s->protocol = {};
    s->protocol.GetNext = smbios_get_next;
    install(add_handle(), EFI_SMBIOS_PROTOCOL_GUID, &s->protocol);
    return s.get();
}

std::vector<uint8_t> system_information(const std::vector<std::string>& strings, uint8_t product_number)
{
    // Formatted area of 0x1b bytes: type, length, handle, then the string numbers (manufacturer 1,
    // product at offset 5, version, serial) and the rest zero.
    std::vector<uint8_t> r(0x1b, 0);
    r[0] = SMBIOS_TYPE_SYSTEM_INFORMATION;
    r[1] = 0x1b;
    r[4] = 1;
    r[SMBIOS_SYSTEM_PRODUCT_NAME] = product_number;
    for (auto& s : strings) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    if (strings.empty())
        r.push_back(0);
    r.push_back(0);
    return r;
}

apple_set_os* add_apple_set_os(uint64_t version)
{
    auto a = std::make_shared<apple_set_os>();
    fw().owned.push_back(a);
    a->protocol.version = version;
    a->protocol.set_os_vendor = apple_set_vendor;
    a->protocol.set_os_version = apple_set_version;
    current_apple = a.get();
    install(add_handle(), APPLE_SET_OS_PROTOCOL_GUID, &a->protocol);
    return a.get();
}

} // namespace fake_uefi
