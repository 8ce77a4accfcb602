// Fake UEFI firmware for host tests of the stub: a system table whose boot and runtime services
// keep a memory map with a map key, page and pool allocators with leak tracking by type, a handle
// and protocol database, configuration tables, variables with attributes, ConOut capture, scripted
// statuses and a call log. Pages come from an arena at fixed host addresses (identity: the address
// the stub is handed is the address it writes to).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efistub/efi.h"

struct boot_params;

namespace fake_uefi {

// Arena backing page allocations: [ARENA_BASE, ARENA_BASE + ARENA_SIZE).
constexpr uint64_t ARENA_BASE = 0x40000000;
constexpr uint64_t ARENA_SIZE = 0x20000000;
// Memory above 4 GiB a test may add: [HIGH_ARENA_BASE, HIGH_ARENA_BASE + HIGH_ARENA_SIZE).
constexpr uint64_t HIGH_ARENA_BASE = 0x300000000000;
constexpr uint64_t HIGH_ARENA_SIZE = 0x200000000;

struct range {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
};

struct pool_block {
    EFI_MEMORY_TYPE type;
    size_t size;
};

struct page_block {
    EFI_MEMORY_TYPE type;
    uint64_t pages;
};

struct handle_record {
    std::vector<std::pair<EFI_GUID, void*>> protocols;
    std::vector<uint8_t> device_path; // without its end node
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

enum class outcome { returned, exited, halted, entered_kernel };

// In a script: let this call do its real work.
constexpr EFI_STATUS PASS_THROUGH = 0x7ffffffffffffffeull;

struct firmware {
    EFI_SYSTEM_TABLE systab;
    EFI_BOOT_SERVICES bs;
    EFI_RUNTIME_SERVICES rt;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    std::u16string vendor;

    // Call log ("AllocatePool(2,41)") and statuses to return instead of doing the call's work.
    std::vector<std::string> calls;
    std::map<std::string, std::deque<EFI_STATUS>> script;
    std::function<void(const std::string&)> before_call;
    std::vector<std::string> calls_after_exit;

    std::vector<range> map;
    // Pages handed out are filled with 0xa5, so nothing can rely on fresh pages reading zero; a
    // test that allocates gigabytes turns it off (the fill would commit them all).
    bool poison_pages = true;
    uint64_t map_key = 1;
    uint64_t descriptor_size = 48;
    uint32_t descriptor_version = 1;
    // Dishonest map sizes, as buggy firmware answers them: the size query answers the map's size
    // plus size_query_bias; a read reports the bytes it wrote (with read_reports_room, the whole room
    // it was given) plus read_size_bias. Negative biases under-report.
    int64_t size_query_bias = 0;
    int64_t read_size_bias = 0;
    bool read_reports_room = false;
    std::map<void*, pool_block> pools;
    std::map<uint64_t, page_block> pages;
    std::vector<std::string> bad_frees;

    std::vector<std::unique_ptr<handle_record>> handles;
    std::vector<EFI_CONFIGURATION_TABLE> tables;
    std::map<std::pair<std::u16string, std::string>, variable> variables;
    std::vector<std::string> variable_writes;

    std::u16string console;
    std::vector<std::u16string> console_writes;

    bool exited_boot_services = false;
    EFI_STATUS exit_status = 0;
    uint64_t kernel_entry = 0;
    boot_params* kernel_params = nullptr;
    uint64_t level_switch_code = 0, level_switch_table = 0;
    int bss_clears = 0;
    std::vector<std::shared_ptr<void>> owned; // fake protocols, freed with the firmware
    jmp_buf jump;
};

firmware& fw();
// A fresh firmware: one conventional range over the arena, revision 2.70, vendor "Fake".
void reset();
EFI_SYSTEM_TABLE* systab();
// Runs code until it returns, ends the image through Exit, halts or jumps into the kernel.
outcome run(const std::function<void()>& code);

// Memory map: replace it, or add a range (unbacked ranges outside the arena only for bookkeeping).
void set_map(const std::vector<range>& ranges);
void add_range(const range& r);
// Conventional memory of bytes from HIGH_ARENA_BASE, backed and zeroed.
void add_high_memory(uint64_t bytes);
size_t pool_count(EFI_MEMORY_TYPE type);
size_t page_allocations(EFI_MEMORY_TYPE type);

// Handles, protocols, device paths, configuration tables, variables.
EFI_HANDLE add_handle();
void install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
void set_device_path(EFI_HANDLE handle, const std::vector<uint8_t>& path_without_end);
void add_table(const EFI_GUID& guid, void* table);
void* table(const EFI_GUID& guid);
void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                  const std::vector<uint8_t>& data);
const variable* find_variable(const std::u16string& name, const EFI_GUID& guid);

// Logs a firmware call (for fakes of further protocols); true when a scripted status replaces it
// (stored in *status).
bool enter(const std::string& name, const std::string& args, EFI_STATUS* status);

// Calls in the log whose name is name (the text before '(').
size_t count_calls(const std::string& name);
std::vector<std::string> call_names();
// The console text as UTF-8 (units below 0x100 only; others as '?'), with CR-LF kept.
std::string console_text();

std::string guid_text(const EFI_GUID& guid);

} // namespace fake_uefi
