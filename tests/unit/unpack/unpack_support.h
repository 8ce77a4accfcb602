// Shared helpers of the unpack tests: a fresh boot heap, a recording error callback, the last
// fatal message, and the real test kernel with its payload.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkbootimage/payload.h"

extern std::vector<std::string> reported; // messages given to the recording callback
void record_error(const char* message);
// Heap bounds unset, nothing live, no messages; a serial-only console on a fake 16550.
void reset_unpack_state();
// The message of the boot_fatal stop the fake serial line shows ("" when its framing is not exact).
std::string last_fatal();

const std::vector<uint8_t>& testkernel_elf();
const payload_result& testkernel_payload();
std::vector<uint8_t> read_file(const std::string& path);
uint64_t reserved_size(uint64_t image_length, uint64_t memory_size);
