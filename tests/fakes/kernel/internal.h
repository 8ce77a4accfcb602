// Shared between the parts of the fake kernel; tests use fake_kernel.h.
#pragma once
#include <atomic>
#include <map>
#include <shared_mutex>
#include <vector>

#include "modules/kernel/fs.h"
#include "modules/kernel/mm.h"
#include "modules/kernel/module.h"
#include "tests/fakes/kernel/fake_kernel.h"

namespace fk {

int fault_check(const char* site);
void might_sleep(const char* what);
void kernel_log(int level, const std::string& text);
void record_bad_call(const char* what);

// The process a call runs for; null in kernel context (module load), which holds every capability.
extern thread_local process* current_process;
struct as_process {
    explicit as_process(process* p) : saved(current_process) { current_process = p; }
    ~as_process() { current_process = saved; }
    process* saved;
};

bool try_module_get(struct module* m);
void module_put(struct module* m);

struct fake_file {
    struct file f;
    struct inode ino;
    std::atomic<int> refs;
    struct module* owner;
};
void get_file(fake_file* f);
void fput(fake_file* f);
fake_file* fd_get(process* p, int fd); // with a reference, or null

struct pte_table {
    bool anon = false;
    std::vector<unsigned long> pfn; // per page, 0 when not mapped
    std::vector<uint8_t> bytes;     // anonymous memory
};
struct fake_vma {
    vm_area_struct vma;
    pte_table* ptes;
};

} // namespace fk

struct mm_struct {
    std::shared_mutex lock; // the memory-map lock
    std::map<unsigned long, fk::fake_vma*> vmas;
    unsigned long next = 0x100000000000ul;
};
