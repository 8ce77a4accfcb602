// Host implementation of the kernel interface in modules/kernel/: what tests drive.
// Modules are shared objects loaded by name; every call from a module lands in the fake.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fk {

// Kernel messages, in order, with the level of their prefix (4 when a message has none).
struct log_line {
    int level;
    std::string text;
    bool operator==(const log_line&) const = default;
};
std::vector<log_line> log_take(); // returns and clears the log
void log_clear();

// Fault injection: the nth call of `site` from now fails with `error` (once).
// Sites: "__register_chrdev", "class_create", "device_create", "vmalloc", "remap_pfn_range", and
// the network core's "alloc_netdev_mqs", "register_netdevice", "__rtnl_link_register", "alloc_percpu".
void fault_inject(const char* site, int nth, int error);
void fault_clear();
int fault_calls(const char* site); // calls of `site` so far

// Page allocator: frame numbers are scattered, fresh vmalloc pages hold POISON.
constexpr uint8_t POISON = 0xa5;
struct page_stats {
    size_t live_allocations;
    uint64_t live_bytes;
    uint64_t bad_frees;    // vfree of something that is no live allocation
    uint64_t bad_lookups;  // vmalloc_to_pfn outside a live allocation
    uint64_t stale_access; // a user access reached a frame that was freed
};
page_stats pages_stats();
void* frame_address(unsigned long pfn); // nullptr unless the frame is allocated
unsigned long frames_total();

// Modules: "NAME" loads modules/host[-tsan]/NAME.so; args are the load line ("memsize_mb=512").
int module_load(const std::string& name, const std::string& args = "");
int module_unload(const std::string& name, bool force = false); // -EBUSY while in use, unless forced
bool module_loaded(const std::string& name);
std::string module_directory(const std::string& dir = ""); // sets where modules load from; returns the old
std::string kernel_symvers();                              // the export list modules are checked against
int module_refs(const std::string& name);
int module_param_write(const std::string& name, const std::string& param, const std::string& value);
int module_param_read(const std::string& name, const std::string& param, std::string& value);
size_t dyndbg_enable(const std::string& name, bool on); // descriptors switched

// Processes: capabilities, file descriptors, a user address space.
struct process;
constexpr uint64_t CAPS_ALL = ~0ull;
process* process_create(uint64_t caps);
process* process_fork(process* parent);
void process_exit(process* p);
size_t process_mappings(process* p);
// Calls of the fake run with `current` set to the process, as system calls do.
int sys_open(process* p, const char* path);
int sys_close(process* p, int fd);
long sys_ioctl(process* p, int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl32(process* p, int fd, unsigned int cmd, unsigned long arg);    // from a 32-bit process
long sys_mmap(process* p, unsigned long length, int fd, unsigned long pgoff); // address or -errno
int sys_munmap(process* p, unsigned long addr, unsigned long length);
// Anonymous user memory, for ioctl arguments; and user-side accesses through the page tables.
unsigned long user_alloc(process* p, unsigned long length);
bool user_write(process* p, unsigned long addr, const void* data, size_t length);
bool user_read(process* p, unsigned long addr, void* data, size_t length);
unsigned long user_pfn(process* p, unsigned long addr); // 0 when nothing is mapped there

// Device registrations visible to users.
bool device_node_exists(const char* path);
size_t chrdev_regions();
size_t device_classes();
size_t devices();
uint64_t bad_calls(); // unbalanced unregister or destroy calls

// Runs fn as if inside an atomic section (softirq): any sleeping call aborts.
void run_atomic(void (*fn)(void*), void* arg);

} // namespace fk
