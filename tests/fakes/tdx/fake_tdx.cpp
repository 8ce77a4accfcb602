/*
 * Simulates the TDX module's answers to guest calls, with one global state that tests script and
 * inspect. Both call wrappers copy the registers and go through run(), which either accepts memory
 * pages or passes a VMCALL to the test's hypervisor or the built-in port I/O one. Calls are
 * recorded as they pass, and reset() returns the state to its defaults.
 */
#include "tests/fakes/tdx/fake_tdx.h"

namespace fake_tdx {
namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t INSTRUCTION_IO = 30;

state the_module;

void builtin_hypervisor(tdx_module_args& a)
{
    if (a.r10 != 0 || a.r11 != INSTRUCTION_IO || (a.r12 != 1 && a.r12 != 2 && a.r12 != 4) || a.r13 > 1) {
        a.r10 = VMCALL_INVALID_OPERAND;
        return;
    }
    io_access access{a.r12, a.r13 == 1, uint16_t(a.r14), a.r15};
    // A scripted failure is still logged in io, but it leaves r11 and the port table untouched.
    a.r10 = the_module.io_result;
    if (!access.out) {
        auto found = the_module.port_values.find(access.port);
        access.value = found == the_module.port_values.end() ? 0 : found->second;
        if (a.r10 == VMCALL_SUCCESS)
            a.r11 = access.value;
    } else if (a.r10 == VMCALL_SUCCESS) {
        // The table holds bytes, so writing 0x1234 reads back as 0x34.
        the_module.port_values[access.port] = uint8_t(access.value);
    }
    the_module.io.push_back(access);
}

uint64_t page_accept(uint64_t rcx)
{
    // The low three bits carry the level and the address starts at bit 12. An rcx of 0x200001
    // means level 1 at 0x200000 and adds 512 frames.
    unsigned level = rcx & 7;
    uint64_t address = rcx & ~0xfffull;
    uint64_t status;
    uint64_t size = level == 0 ? PAGE : level == 1 ? 0x200000 : 0x40000000;
    // The order of checks decides the status when several apply: bad operands, then size mismatch,
    // then already accepted. A single accepted frame in the range refuses the whole page.
    if (level > 2 || (rcx & 0xff8) || address % size || address + size > the_module.memory_end)
        status = TDX_OPERAND_INVALID;
    else if (the_module.mismatched_levels.count(level))
        status = TDX_PAGE_SIZE_MISMATCH;
    else if (!none_accepted(address, address + size))
        status = TDX_PAGE_ALREADY_ACCEPTED;
    else {
        for (uint64_t a = address; a < address + size; a += PAGE)
            the_module.accepted_frames.insert(a / PAGE);
        status = TDX_SUCCESS;
    }
    the_module.accepts.push_back({address, level, status});
    return status;
}

uint64_t run(uint64_t leaf, tdx_module_args& a)
{
    if (leaf == TDG_MEM_PAGE_ACCEPT)
        return page_accept(a.rcx);
    if (leaf != TDG_VP_VMCALL)
        return TDX_UNKNOWN_LEAF;
    // Recorded before the scripted status is checked, so failed calls show up too.
    the_module.vmcalls.push_back(a);
    if (the_module.vmcall_status != TDX_SUCCESS)
        return the_module.vmcall_status;
    if (the_module.hypervisor)
        the_module.hypervisor(a);
    else
        builtin_hypervisor(a);
    return TDX_SUCCESS;
}

} // namespace

state& module() { return the_module; }
void reset() { the_module = state{}; }

bool accepted(uint64_t start, uint64_t end)
{
    // An empty range counts as accepted.
    for (uint64_t a = start; a < end; a += PAGE)
        if (!the_module.accepted_frames.count(a / PAGE))
            return false;
    return true;
}

bool none_accepted(uint64_t start, uint64_t end)
{
    auto it = the_module.accepted_frames.lower_bound(start / PAGE);
    // Looks at the first accepted frame from start on. The end rounds up, so an end of 0x1001
    // still covers frame 1.
    return it == the_module.accepted_frames.end() || *it >= (end + PAGE - 1) / PAGE;
}

} // namespace fake_tdx

// Only RCX, RDX and R8 to R11 reach the module, and nothing comes back.
uint64_t tdcall_leaf(uint64_t leaf, tdx_module_args* args)
{
    ++fake_tdx::module().leaf_calls;
    tdx_module_args seen{};
    seen.rcx = args->rcx;
    seen.rdx = args->rdx;
    seen.r8 = args->r8;
    seen.r9 = args->r9;
    seen.r10 = args->r10;
    seen.r11 = args->r11;
    return fake_tdx::run(leaf, seen);
}

uint64_t tdcall_full_regs(uint64_t leaf, tdx_module_args* args)
{
    ++fake_tdx::module().full_reg_calls;
    // Works on a copy that is written back whatever the status, so the caller sees the
    // hypervisor's register changes.
    tdx_module_args regs = *args;
    uint64_t status = fake_tdx::run(leaf, regs);
    *args = regs;
    return status;
}
