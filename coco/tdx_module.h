// The TDX module seam: the TDCALL instruction. The image gets the instruction inline; host tests
// link the simulated TDX module of tests/fakes/tdx. A test must never run TDCALL natively.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Register images of one TDCALL, in this order; callers zero one on their stack, set the registers
// they need and read the results back from it.
struct tdx_module_args {
    uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_module_args) == 104);
static_assert(offsetof(tdx_module_args, r8) == 16);
static_assert(offsetof(tdx_module_args, r12) == 48);
static_assert(offsetof(tdx_module_args, rbx) == 80);
static_assert(offsetof(tdx_module_args, rdi) == 88);
static_assert(offsetof(tdx_module_args, rsi) == 96);

constexpr uint64_t TDG_VP_VMCALL = 0;
constexpr uint64_t TDG_MEM_PAGE_ACCEPT = 6;

#ifdef BOOT_HOST_BUILD

// TDCALL with RAX = leaf and RCX, RDX, R8 to R11 from args; no output is stored.
[[nodiscard]] uint64_t tdcall_leaf(uint64_t leaf, tdx_module_args* args);
// TDCALL with all thirteen registers loaded from args and stored back into it.
[[nodiscard]] uint64_t tdcall_full_regs(uint64_t leaf, tdx_module_args* args);

#else

[[nodiscard]] inline uint64_t tdcall_leaf(uint64_t leaf, tdx_module_args* args)
{
    register uint64_t r8 asm("r8") = args->r8;
    register uint64_t r9 asm("r9") = args->r9;
    register uint64_t r10 asm("r10") = args->r10;
    register uint64_t r11 asm("r11") = args->r11;
    uint64_t rcx = args->rcx, rdx = args->rdx;
    asm volatile(".byte 0x66, 0x0f, 0x01, 0xcc" /* tdcall */
                 : "+a"(leaf), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
                 :
                 : "memory", "cc");
    return leaf;
}

// Every register the call returns is stored and then wiped (RCX, RDX, R8 to R11, RDI zeroed; the
// rest are callee-saved or outputs the compiler restores), so no hypervisor-controlled value stays
// in a register of the code that runs next.
[[nodiscard]] inline uint64_t tdcall_full_regs(uint64_t leaf, tdx_module_args* args)
{
    asm volatile("push %%rdi\n\t"
                 "mov 0(%%rdi), %%rcx\n\t"
                 "mov 8(%%rdi), %%rdx\n\t"
                 "mov 16(%%rdi), %%r8\n\t"
                 "mov 24(%%rdi), %%r9\n\t"
                 "mov 32(%%rdi), %%r10\n\t"
                 "mov 40(%%rdi), %%r11\n\t"
                 "mov 48(%%rdi), %%r12\n\t"
                 "mov 56(%%rdi), %%r13\n\t"
                 "mov 64(%%rdi), %%r14\n\t"
                 "mov 72(%%rdi), %%r15\n\t"
                 "mov 80(%%rdi), %%rbx\n\t"
                 "mov 96(%%rdi), %%rsi\n\t"
                 "mov 88(%%rdi), %%rdi\n\t"
                 ".byte 0x66, 0x0f, 0x01, 0xcc\n\t" /* tdcall */
                 "push %%rdi\n\t"
                 "mov 8(%%rsp), %%rdi\n\t"
                 "popq 88(%%rdi)\n\t"
                 "mov %%rcx, 0(%%rdi)\n\t"
                 "mov %%rdx, 8(%%rdi)\n\t"
                 "mov %%r8, 16(%%rdi)\n\t"
                 "mov %%r9, 24(%%rdi)\n\t"
                 "mov %%r10, 32(%%rdi)\n\t"
                 "mov %%r11, 40(%%rdi)\n\t"
                 "mov %%r12, 48(%%rdi)\n\t"
                 "mov %%r13, 56(%%rdi)\n\t"
                 "mov %%r14, 64(%%rdi)\n\t"
                 "mov %%r15, 72(%%rdi)\n\t"
                 "mov %%rbx, 80(%%rdi)\n\t"
                 "mov %%rsi, 96(%%rdi)\n\t"
                 "add $8, %%rsp\n\t"
                 "xor %%ecx, %%ecx\n\t"
                 "xor %%edx, %%edx\n\t"
                 "xor %%r8d, %%r8d\n\t"
                 "xor %%r9d, %%r9d\n\t"
                 "xor %%r10d, %%r10d\n\t"
                 "xor %%r11d, %%r11d\n\t"
                 "xor %%edi, %%edi"
                 : "+a"(leaf), "+D"(args)
                 :
                 : "rcx", "rdx", "rsi", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory", "cc");
    return leaf;
}

#endif
