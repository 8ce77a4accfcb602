// Link-time layout of the test kernel, shared by its assembly and C++ sources.
#pragma once

#define TK_KERNEL_VIRT 0xffffffff81000000
#define TK_KERNEL_PHYS 0x1000000
#define TK_FIXED_TARGET 0x100000
#define TK_ZERO_TARGET 0x40 // offset of tk_zero_target in the section linked at 0
#define TK_POOL_PAGES 80
#define TK_STACK_SIZE 0x8000
