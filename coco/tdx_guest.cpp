// TDX guest: the checked hypervisor call, port I/O through it, detection and page acceptance.
#include "coco/sev.h"
#include "coco/tdx.h"

#include "decompressor/fatal.h"
#include "decompressor/port_io.h"
#include "include/cpu.h"

namespace {

constexpr uint64_t PAGE_4K = 0x1000;
constexpr uint64_t PAGE_2M = 0x200000;
constexpr uint64_t PAGE_1G = 0x40000000;
// A page address aligned to at least 4 KiB has its low twelve bits clear, so accept_page can OR
// the level into them: 0x40200000 at level 1 goes out in RCX as 0x40200001.
constexpr uint64_t ACCEPT_LEVEL_4K = 0, ACCEPT_LEVEL_2M = 1, ACCEPT_LEVEL_1G = 2;
constexpr uint64_t IO_READ = 0, IO_WRITE = 1;

// "IntelTDX    " as the three registers hold it (little-endian).
constexpr uint32_t SIG_EBX = 0x65746e49; // "Inte"
constexpr uint32_t SIG_EDX = 0x5844546c; // "lTDX"
constexpr uint32_t SIG_ECX = 0x20202020; // "    "

// The zeroed R10 selects the standard TDVMCALL sub-functions. A read's data comes back in R11 and
// is stored even when the result is nonzero, so callers must look at the result before using it.
uint64_t port_io(uint64_t size, uint64_t direction, uint16_t port, uint64_t value, uint64_t* read)
{
    tdx_module_args args{};
    args.r11 = TDVMCALL_INSTRUCTION_IO;
    args.r12 = size;
    args.r13 = direction;
    args.r14 = port;
    args.r15 = value;
    uint64_t result = tdx_vmcall_checked(&args);
    if (read)
        *read = args.r11;
    return result;
}

bool accept_page(uint64_t address, uint64_t level)
{
    tdx_module_args args{};
    args.rcx = address | level;
    return tdcall_leaf(TDG_MEM_PAGE_ACCEPT, &args) == 0;
}

} // namespace

bool tdx_cpuid_signature_present()
{
    // No check of the highest leaf first: outside TDX the leaf reads as something else entirely.
    cpuid_regs r = cpuid(TDX_CPUID_LEAF, 0);
    return r.ebx == SIG_EBX && r.edx == SIG_EDX && r.ecx == SIG_ECX;
}

void tdx_vmcall_fatal() { boot_fatal("TDVMCALL failed. TDX module bug?"); }

uint64_t tdx_vmcall_checked(tdx_module_args* args)
{
    args->rcx = TDVMCALL_EXPOSE_REGS;
    // Two layers can fail. A nonzero TDCALL status means the call itself failed and ends the boot,
    // while the hypervisor's own verdict in R10 goes back to the caller.
    if (tdcall_full_regs(TDG_VP_VMCALL, args) != 0)
        tdx_vmcall_fatal();
    return args->r10;
}

void tdx_port_out8(uint8_t value, uint16_t port) { (void)port_io(1, IO_WRITE, port, value, nullptr); }

void tdx_port_out16(uint16_t value, uint16_t port) { (void)port_io(2, IO_WRITE, port, value, nullptr); }

uint8_t tdx_port_in8(uint16_t port)
{
    uint64_t value = 0;
    // A refused read gives all ones, as an absent device would.
    if (port_io(1, IO_READ, port, 0, &value) != 0)
        return 0xff;
    return uint8_t(value);
}

void tdx_detect_and_route_port_io()
{
    if (!tdx_cpuid_signature_present())
        return;
    port_io_table.in_byte = tdx_port_in8;
    port_io_table.out_byte = tdx_port_out8;
    port_io_table.out_word = tdx_port_out16;
}

bool tdx_accept_range(uint64_t start, uint64_t end)
{
    // Takes the largest page that alignment and remaining length allow, and falls to the next
    // smaller size when one is refused. From 0x1ff000 to 0x400000 it accepts one 4 KiB page, then
    // one 2 MiB page at 0x200000. An empty range succeeds; after a failure the pages already
    // accepted stay accepted.
    while (start < end) {
        uint64_t length = end - start;
        if (start % PAGE_1G == 0 && length >= PAGE_1G && accept_page(start, ACCEPT_LEVEL_1G)) {
            start += PAGE_1G;
            continue;
        }
        if (start % PAGE_2M == 0 && length >= PAGE_2M && accept_page(start, ACCEPT_LEVEL_2M)) {
            start += PAGE_2M;
            continue;
        }
        if (start % PAGE_4K != 0 || length < PAGE_4K || !accept_page(start, ACCEPT_LEVEL_4K))
            return false;
        start += PAGE_4K;
    }
    return true;
}
