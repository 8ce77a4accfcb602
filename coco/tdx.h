// TDX guest calls: the hypervisor call through the TDX module, port I/O through it, page acceptance.
#pragma once

#include <stdint.h>

#include "coco/tdx_module.h"

// TDG.VP.VMCALL sub-function of port I/O, and the register mask exposed to the hypervisor
// (RDX, RBX, RSI, RDI, R8 to R15).
constexpr uint64_t TDVMCALL_INSTRUCTION_IO = 30;
constexpr uint64_t TDVMCALL_EXPOSE_REGS = 0xffcc;
constexpr uint32_t TDX_CPUID_LEAF = 0x21;

// CPUID leaf 0x21 spells "IntelTDX    " in EBX, EDX, ECX.
[[nodiscard]] bool tdx_cpuid_signature_present();

// The hypervisor's result (R10); a failing TDCALL stops in tdx_vmcall_fatal.
[[nodiscard]] uint64_t tdx_vmcall_checked(tdx_module_args* args);
[[noreturn]] void tdx_vmcall_fatal();

void tdx_port_out8(uint8_t value, uint16_t port);
[[nodiscard]] uint8_t tdx_port_in8(uint16_t port);
void tdx_port_out16(uint16_t value, uint16_t port);

// Accepts [start, end) in 1 GiB, 2 MiB and 4 KiB pages; false on the first refused 4 KiB page or
// an unaligned rest.
[[nodiscard]] bool tdx_accept_range(uint64_t start, uint64_t end);
