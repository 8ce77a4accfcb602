// Simulated TDX module behind coco/tdx_module.h for host tests: TDG.VP.VMCALL reaches a scriptable
// hypervisor (Instruction.IO answered from a port table), TDG.MEM.PAGE.ACCEPT keeps the set of
// accepted 4 KiB frames and answers with the module's error statuses.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "coco/tdx_module.h"

namespace fake_tdx {

// Module statuses (RAX) of this simulation.
constexpr uint64_t TDX_SUCCESS = 0;
constexpr uint64_t TDX_OPERAND_INVALID = 0xc000010000000000ull;
constexpr uint64_t TDX_PAGE_ALREADY_ACCEPTED = 0x00000b0a00000000ull;
constexpr uint64_t TDX_PAGE_SIZE_MISMATCH = 0xc0000b0b00000000ull;
constexpr uint64_t TDX_UNKNOWN_LEAF = 0xc000010000000001ull;

// Hypervisor results (R10).
constexpr uint64_t VMCALL_SUCCESS = 0;
constexpr uint64_t VMCALL_INVALID_OPERAND = 0x8000000000000000ull;

struct io_access {
    uint64_t size;
    bool out;
    uint16_t port;
    uint64_t value; // written, or answered for reads
    bool operator==(const io_access&) const = default;
};

struct accept_call {
    uint64_t address;
    unsigned level; // 0 = 4 KiB, 1 = 2 MiB, 2 = 1 GiB
    uint64_t status;
    bool operator==(const accept_call&) const = default;
};

struct state {
    // Status of the TDCALL itself for every TDG.VP.VMCALL (non-zero: the module failed it).
    uint64_t vmcall_status = TDX_SUCCESS;
    // Registers as the guest handed them to TDG.VP.VMCALL (through tdcall_full_regs).
    std::vector<tdx_module_args> vmcalls;
    // Instruction.IO: reads answer port_values (0 when unset); io_result goes into R10.
    std::map<uint16_t, uint8_t> port_values;
    uint64_t io_result = VMCALL_SUCCESS;
    std::vector<io_access> io;
    // Replaces the built-in hypervisor when set: sees (and may change) the registers of each call.
    std::function<void(tdx_module_args&)> hypervisor;

    // Guest memory the module knows: [0, memory_end).
    uint64_t memory_end = 1ull << 40;
    // Levels the host maps differently: an accept at such a level answers TDX_PAGE_SIZE_MISMATCH.
    std::set<unsigned> mismatched_levels;
    std::set<uint64_t> accepted_frames; // 4 KiB frame numbers
    std::vector<accept_call> accepts;
    // TDCALLs made through each wrapper.
    unsigned leaf_calls = 0;
    unsigned full_reg_calls = 0;
};

state& module();
void reset();
// Frames [start, end) all accepted.
bool accepted(uint64_t start, uint64_t end);
bool none_accepted(uint64_t start, uint64_t end);

} // namespace fake_tdx
