// Processes: capabilities, a file-descriptor table and a user address space whose page tables
// map scattered frames; mmap, munmap (splitting mappings) and fork as the kernel does them.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "modules/kernel/capability.h"
#include "modules/kernel/uaccess.h"
#include "tests/fakes/kernel/internal.h"

namespace fk {

struct process {
    uint64_t caps;
    mm_struct* mm;
    std::mutex fd_lock;
    std::map<int, fake_file*> fds;
    int next_fd = 3;
};

// Null stands for code running outside any process: capable() then grants everything, while user
// copies fail in full.
thread_local process* current_process;

namespace {

constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_SHARED = 0x8;
constexpr unsigned long VM_IO = 0x4000, VM_PFNMAP = 0x400;
constexpr pgprot_t USER_RW = {0x8000000000000067ul};

fake_vma* new_vma(mm_struct* mm, unsigned long start, unsigned long length)
{
    auto* v = new fake_vma{};
    v->vma.vm_start = start;
    v->vma.vm_end = start + length;
    v->vma.vm_mm = mm;
    v->vma.vm_page_prot = USER_RW;
    v->vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED;
    v->ptes = new pte_table;
    v->ptes->pfn.assign(length >> PAGE_SHIFT, 0);
    return v;
}

void delete_vma(fake_vma* v)
{
    delete v->ptes;
    delete v;
}

fake_vma* copy_vma(const fake_vma* from)
{
    auto* v = new fake_vma{*from};
    v->ptes = new pte_table(*from->ptes);
    return v;
}

fake_file* vma_file(fake_vma* v) { return v->vma.vm_file ? reinterpret_cast<fake_file*>(v->vma.vm_file) : nullptr; }

// A new mapping that shares a file holds its own reference and is announced to the driver.
void vma_opened(fake_vma* v)
{
    if (fake_file* f = vma_file(v))
        get_file(f);
    if (v->vma.vm_ops && v->vma.vm_ops->open)
        v->vma.vm_ops->open(&v->vma);
}

// Splits v at `at`; the upper part becomes a mapping of its own.
void split_vma(mm_struct* mm, fake_vma* v, unsigned long at)
{
    unsigned long lower = (at - v->vma.vm_start) >> PAGE_SHIFT;
    auto* upper = copy_vma(v);
    upper->vma.vm_start = at;
    upper->vma.vm_pgoff += lower;
    upper->ptes->pfn.erase(upper->ptes->pfn.begin(), upper->ptes->pfn.begin() + lower);
    if (v->ptes->anon)
        upper->ptes->bytes.erase(upper->ptes->bytes.begin(), upper->ptes->bytes.begin() + (lower << PAGE_SHIFT));
    v->vma.vm_end = at;
    v->ptes->pfn.resize(lower);
    if (v->ptes->anon)
        v->ptes->bytes.resize(lower << PAGE_SHIFT);
    mm->vmas[at] = upper;
    vma_opened(upper);
}

// Closes a mapping already taken out of the tree; its file reference goes to `files`.
void close_vma(fake_vma* v, std::vector<fake_file*>& files)
{
    if (v->vma.vm_ops && v->vma.vm_ops->close)
        v->vma.vm_ops->close(&v->vma);
    if (fake_file* f = vma_file(v))
        files.push_back(f);
    delete_vma(v);
}

fake_vma* find_vma(mm_struct* mm, unsigned long addr)
{
    auto it = mm->vmas.upper_bound(addr);
    if (it == mm->vmas.begin())
        return nullptr;
    --it;
    return addr < it->second->vma.vm_end ? it->second : nullptr;
}

// Copies between a user range and host memory page by page; returns the bytes not copied.
size_t user_copy(process* p, unsigned long addr, void* buffer, size_t length, bool to_user)
{
    if (!p)
        return length;
    std::shared_lock g(p->mm->lock);
    auto* host = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        unsigned long at = addr + done;
        if (at < addr)
            break; // wrapped
        fake_vma* v = find_vma(p->mm, at);
        if (!v)
            break;
        unsigned long in_vma = at - v->vma.vm_start;
        size_t chunk = std::min<size_t>(length - done, PAGE_SIZE - (at & (PAGE_SIZE - 1)));
        uint8_t* mem;
        if (v->ptes->anon) {
            mem = v->ptes->bytes.data() + in_vma;
        } else {
            unsigned long pfn = v->ptes->pfn[in_vma >> PAGE_SHIFT];
            auto* frame = pfn ? static_cast<uint8_t*>(frame_address(pfn)) : nullptr;
            if (!frame)
                break;
            mem = frame + (at & (PAGE_SIZE - 1));
        }
        if (to_user)
            memcpy(mem, host + done, chunk);
        else
            memcpy(host + done, mem, chunk);
        done += chunk;
    }
    return length - done;
}

void unmap_all(process* p)
{
    std::vector<fake_file*> files;
    {
        std::unique_lock g(p->mm->lock);
        for (auto& [start, v] : p->mm->vmas)
            close_vma(v, files);
        p->mm->vmas.clear();
    }
    for (auto* f : files)
        fput(f);
}

} // namespace

process* process_create(uint64_t caps)
{
    auto* p = new process;
    p->caps = caps;
    p->mm = new mm_struct;
    return p;
}

process* process_fork(process* parent)
{
    as_process as(parent);
    auto* child = process_create(parent->caps);
    {
        std::unique_lock g(parent->mm->lock);
        child->mm->next = parent->mm->next;
        for (auto& [start, v] : parent->mm->vmas) {
            auto* copy = copy_vma(v);
            copy->vma.vm_mm = child->mm;
            child->mm->vmas[start] = copy;
            vma_opened(copy);
        }
    }
    std::lock_guard g(parent->fd_lock);
    for (auto& [fd, f] : parent->fds) {
        get_file(f);
        child->fds[fd] = f;
    }
    child->next_fd = parent->next_fd;
    return child;
}

void process_exit(process* p)
{
    as_process as(p);
    std::map<int, fake_file*> fds;
    {
        std::lock_guard g(p->fd_lock);
        fds.swap(p->fds);
    }
    for (auto& [fd, f] : fds)
        fput(f);
    unmap_all(p);
    delete p->mm;
    delete p;
}

size_t process_mappings(process* p)
{
    std::shared_lock g(p->mm->lock);
    return p->mm->vmas.size();
}

fake_file* fd_get(process* p, int fd)
{
    std::lock_guard g(p->fd_lock);
    auto it = p->fds.find(fd);
    if (it == p->fds.end())
        return nullptr;
    get_file(it->second);
    return it->second;
}

int fd_install(process* p, fake_file* f)
{
    std::lock_guard g(p->fd_lock);
    int fd = p->next_fd++;
    p->fds[fd] = f;
    return fd;
}

int sys_close(process* p, int fd)
{
    as_process as(p);
    fake_file* f;
    {
        std::lock_guard g(p->fd_lock);
        auto it = p->fds.find(fd);
        if (it == p->fds.end())
            return -EBADF;
        f = it->second;
        p->fds.erase(it);
    }
    fput(f);
    return 0;
}

long sys_mmap(process* p, unsigned long length, int fd, unsigned long pgoff)
{
    as_process as(p);
    if (length == 0)
        return -EINVAL;
    length = (length + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    fake_file* f = fd_get(p, fd);
    if (!f)
        return -EBADF;
    if (!f->f.f_op->mmap) {
        fput(f);
        return -ENODEV;
    }
    long ret;
    {
        std::unique_lock g(p->mm->lock);
        unsigned long start = p->mm->next;
        p->mm->next += length + PAGE_SIZE; // a guard page between mappings
        fake_vma* v = new_vma(p->mm, start, length);
        v->vma.vm_pgoff = pgoff;
        v->vma.vm_file = &f->f;
        ret = f->f.f_op->mmap(&f->f, &v->vma);
        if (ret) {
            delete_vma(v); // the pages mapped so far go with it
        } else {
            p->mm->vmas[start] = v;
            get_file(f);
            ret = static_cast<long>(start);
        }
    }
    fput(f);
    return ret;
}

int sys_munmap(process* p, unsigned long addr, unsigned long length)
{
    as_process as(p);
    if ((addr & (PAGE_SIZE - 1)) || length == 0)
        return -EINVAL;
    unsigned long end = addr + ((length + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
    std::vector<fake_file*> files;
    {
        std::unique_lock g(p->mm->lock);
        if (fake_vma* v = find_vma(p->mm, addr); v && v->vma.vm_start < addr)
            split_vma(p->mm, v, addr);
        if (fake_vma* v = find_vma(p->mm, end - 1); v && v->vma.vm_end > end)
            split_vma(p->mm, v, end);
        for (auto it = p->mm->vmas.lower_bound(addr); it != p->mm->vmas.end() && it->first < end;) {
            close_vma(it->second, files);
            it = p->mm->vmas.erase(it);
        }
    }
    for (auto* f : files)
        fput(f);
    return 0;
}

unsigned long user_alloc(process* p, unsigned long length)
{
    length = (length + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    std::unique_lock g(p->mm->lock);
    unsigned long start = p->mm->next;
    p->mm->next += length + PAGE_SIZE;
    fake_vma* v = new_vma(p->mm, start, length);
    v->ptes->anon = true;
    v->ptes->bytes.assign(length, 0);
    p->mm->vmas[start] = v;
    return start;
}

bool user_write(process* p, unsigned long addr, const void* data, size_t length)
{
    return user_copy(p, addr, const_cast<void*>(data), length, true) == 0;
}

bool user_read(process* p, unsigned long addr, void* data, size_t length)
{
    return user_copy(p, addr, data, length, false) == 0;
}

unsigned long user_pfn(process* p, unsigned long addr)
{
    std::shared_lock g(p->mm->lock);
    fake_vma* v = find_vma(p->mm, addr);
    if (!v || v->ptes->anon)
        return 0;
    return v->ptes->pfn[(addr - v->vma.vm_start) >> PAGE_SHIFT];
}

} // namespace fk

extern "C" bool capable(int cap)
{
    fk::process* p = fk::current_process;
    return !p || (cap >= 0 && cap < 64 && (p->caps >> cap) & 1);
}

extern "C" unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n)
{
    fk::might_sleep("copy_from_user");
    return fk::user_copy(fk::current_process, reinterpret_cast<unsigned long>(from), to, n, false);
}

extern "C" unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n)
{
    fk::might_sleep("copy_to_user");
    return fk::user_copy(fk::current_process, reinterpret_cast<unsigned long>(to), const_cast<void*>(from), n, true);
}

// Runs with the memory-map lock held by the mmap caller.
extern "C" int remap_pfn_range(struct vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                               pgprot_t)
{
    if (int err = fk::fault_check("remap_pfn_range"))
        return err;
    if ((addr | size) & (PAGE_SIZE - 1) || addr < vma->vm_start || size > vma->vm_end - addr || size == 0)
        return -EINVAL;
    auto* v = reinterpret_cast<fk::fake_vma*>(vma);
    for (unsigned long i = 0; i < size >> PAGE_SHIFT; i++)
        v->ptes->pfn[((addr - vma->vm_start) >> PAGE_SHIFT) + i] = pfn + i;
    vma->vm_flags |= fk::VM_IO | fk::VM_PFNMAP;
    return 0;
}
