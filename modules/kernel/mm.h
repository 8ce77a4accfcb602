// User mappings and page frames.
#pragma once
#include "modules/kernel/types.h"

constexpr unsigned int PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;

typedef struct {
    unsigned long pgprot;
} pgprot_t;

struct mm_struct;
struct file;
struct vm_area_struct;

struct vm_operations_struct {
    void (*open)(struct vm_area_struct* area);
    void (*close)(struct vm_area_struct* area);
    unsigned int (*fault)(void* vmf);
};

// One mapping of a process: [vm_start, vm_end), starting at page vm_pgoff of what it maps.
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    struct mm_struct* vm_mm;
    pgprot_t vm_page_prot;
    unsigned long vm_flags;
    unsigned long vm_pgoff;
    struct file* vm_file;
    const struct vm_operations_struct* vm_ops;
    void* vm_private_data;
};

KERNEL_EXPORT int remap_pfn_range(struct vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                                  pgprot_t prot);
