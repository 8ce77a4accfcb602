// Fake protocols for the stub's host tests. Each record begins with the protocol the stub sees, so
// the firmware functions find their record from the This pointer.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/uefi/fake_uefi.h"

namespace fake_uefi {

struct load_file2 {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    std::vector<uint8_t> data;
    std::deque<EFI_STATUS> query_script, load_script; // statuses of size queries / loading calls
    UINTN report_length = ~0ull;                      // length written back by the loading call (~0: the real one)
    uint64_t file_size = 0;                           // a longer file: its bytes past data are zero (left to the
                                                      // buffer, which must read zero: no page poison)
    int loads = 0;
};
// A LoadFile2 initrd on a handle with the initrd vendor media device path.
load_file2* add_initrd_load_file2(const std::vector<uint8_t>& data);

struct file_node;
struct volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    std::map<std::u16string, std::vector<uint8_t>> files; // names from the root ("dir\\a.img")
    std::deque<EFI_STATUS> open_volume_script;
    uint64_t max_read = ~0ull;   // the firmware returns at most this much per Read
    bool zero_reads = false;     // every Read succeeds with 0 bytes
    uint64_t overreport = 0;     // Read reports this many bytes more than asked
    std::vector<uint64_t> reads; // lengths asked
    int open_handles = 0;        // volume roots and files not closed
    std::vector<std::unique_ptr<file_node>> nodes;
};
volume* add_volume(EFI_HANDLE handle);

struct text_to_path {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol;
    std::map<std::u16string, std::vector<uint8_t>> paths; // whole paths, end node included
    std::vector<std::vector<uint8_t>> handed_out;
};
text_to_path* add_text_to_path();

struct rng {
    EFI_RNG_PROTOCOL protocol;
    bool raw_supported = true;
    std::deque<EFI_STATUS> script;
    uint8_t next = 0x10;            // bytes handed out count up from here
    std::vector<std::string> calls; // "raw,32" or "default,8"
};
rng* add_rng();

struct tcg2_event {
    uint64_t data_address, data_size;
    std::vector<uint8_t> data, record;
    uint64_t flags;
};
struct tcg2 {
    EFI_TCG2_PROTOCOL protocol;
    std::vector<tcg2_event> events;
    std::deque<EFI_STATUS> hash_script;
    std::vector<uint8_t> log;        // event log bytes
    uint64_t log_start = 0;          // the log begins this far into log (the bytes before: other memory)
    uint64_t last_entry_offset = 0;  // offset of the last event from the log's start; ~0: last entry 0
    bool agile = true, tcg12 = true; // formats offered
};
tcg2* add_tcg2();

struct cc_measurement {
    EFI_CC_MEASUREMENT_PROTOCOL protocol;
    std::vector<tcg2_event> events;
    uint32_t mr_index = 2;
    std::deque<EFI_STATUS> map_script;
    int map_calls = 0;
    std::vector<uint8_t> log;
    uint64_t log_start = 0;
    uint64_t last_entry_offset = 0;
};
cc_measurement* add_cc_measurement();

struct memory_attribute {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
    std::vector<std::string> calls; // "set,base,length,attributes"
    std::deque<EFI_STATUS> set_script, clear_script;
    uint64_t attributes = 0;
};
memory_attribute* add_memory_attribute();

struct dxe_services {
    EFI_DXE_SERVICES table;
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> spaces;
    std::vector<std::string> calls; // "set,base,length,attributes"
    std::deque<EFI_STATUS> set_script;
};
dxe_services* add_dxe_services();

} // namespace fake_uefi
