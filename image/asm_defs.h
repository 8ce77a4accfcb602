/* Constants shared by the entry assembly and checked against the C++ records in the unit tests. */
#pragma once

/* Boot-parameter page offsets used by the entry code. */
#define BP_SCRATCH 0x1e4
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE 0x260

/* Selectors of decomp_gdt. */
#define GDT_CODE32 0x08
#define GDT_CODE64 0x10
#define GDT_DATA 0x18
#define GDT_TSS 0x20

#define BOOT_STACK_SIZE 0x4000
#define MIN_OUTPUT_ADDRESS 0x1000000

/* Entry page tables: PML4, PDPT, four page directories mapping the first 4 GiB with 2 MiB pages. */
#define ENTRY_PAGE_TABLES_SIZE (6 * 4096)
#define ENTRY_TABLE_FLAGS 0x007
#define ENTRY_LARGE_PAGE_FLAGS 0x183

#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8
#define CR4_PAE 0x20
#define CR4_KEEP_MASK 0x1060     /* PAE, MCE, LA57 */
#define CR0_LONG_MODE 0x80050033 /* PE MP ET NE WP AM PG */
