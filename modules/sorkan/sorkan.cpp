// sorkan: one large kernel buffer that privileged processes map and whose page frames they query.
#include "modules/kernel/capability.h"
#include "modules/kernel/device.h"
#include "modules/kernel/fs.h"
#include "modules/kernel/mm.h"
#include "modules/kernel/module.h"
#include "modules/kernel/mutex.h"
#include "modules/kernel/printk.h"
#include "modules/kernel/uaccess.h"
#include "modules/kernel/vmalloc.h"

namespace {

constexpr unsigned long MIN_SIZE_MB = 512;
constexpr unsigned long MAX_SIZE = 8ul << 30; // exclusive
// 8192, also exclusive, so the largest size in range is 8191 MiB.
constexpr unsigned long MAX_SIZE_MB = MAX_SIZE >> 20;
constexpr unsigned int SORKAN_MINORS = 256;

constexpr unsigned int GET_PFN = 3;
constexpr unsigned int SET_MAP_SIZE = 4;
constexpr unsigned int GET_MAP_SIZE = 5;

} // namespace

struct sorkan_ctx {
    struct device_class* class_;
    struct device* device;
    s32 refcount;
    s32 major;
    void* sh_mem;
    u64 allocatedmem;
    s32 mmap_count;
    bool size_locked;
    struct mutex lock;
};

// Argument of GET_PFN as the user lays it out: a 12-byte header, then the frame numbers.
struct [[gnu::packed]] ioctldata {
    unsigned long offset;
    u32 array_size;
    unsigned long pfns[];
};
static_assert(__builtin_offsetof(ioctldata, array_size) == 8);
static_assert(__builtin_offsetof(ioctldata, pfns) == 12);
constexpr unsigned long IOCTLDATA_HEADER = 12;

static sorkan_ctx gctx;

// Written by the kernel's parameter code without gctx.lock: read it once, with a single load.
static unsigned long memsize_mb = 1024;
module_param(memsize_mb, ulong, 0644);

namespace {

// Shared by load and lazy allocation. With these limits 512 and 8191 pass, while 511 and 8192
// fail.
bool memsize_in_range(unsigned long mb) { return mb >= MIN_SIZE_MB && mb < MAX_SIZE_MB; }

kdev_t sorkan_devt() { return MKDEV(static_cast<unsigned int>(gctx.major), 0); }

void sorkan_vma_open(struct vm_area_struct*)
{
    mutex_lock(&gctx.lock);
    gctx.mmap_count++;
    mutex_unlock(&gctx.lock);
}

void sorkan_vma_close(struct vm_area_struct*)
{
    mutex_lock(&gctx.lock);
    gctx.mmap_count--;
    mutex_unlock(&gctx.lock);
}

// No fault handler is needed because mmap installs every page up front.
const struct vm_operations_struct sorkan_vm_ops = {
    .open = sorkan_vma_open,
    .close = sorkan_vma_close,
    .fault = nullptr,
};

int sorkan_alloc_shmem_locked(unsigned long mb)
{
    u64 bytes = static_cast<u64>(mb) << 20;
    // Zeroed: the pages are mapped into user space and must not carry old kernel data.
    void* mem = vzalloc(bytes);
    if (!mem) {
        pr_info("sorkan: vmalloc failed for %llu bytes\n", bytes);
        return -ENOMEM;
    }
    gctx.sh_mem = mem;
    gctx.allocatedmem = bytes;
    return 0;
}

int sorkan_ensure_shmem_locked()
{
    if (gctx.sh_mem)
        return 0;
    unsigned long mb = READ_ONCE(memsize_mb);
    if (!memsize_in_range(mb)) {
        pr_info("sorkan: invalid memsize_mb %lu for lazy alloc\n", mb);
        return -EINVAL;
    }
    return sorkan_alloc_shmem_locked(mb);
}

int sorkan_remap_locked(struct vm_area_struct* vma, unsigned long size)
{
    u64 pages = gctx.allocatedmem >> PAGE_SHIFT;
    unsigned long count = size >> PAGE_SHIFT;
    for (unsigned long k = 0; k < count; k++) {
        // Compared in pages: a huge vm_pgoff must not wrap into the buffer.
        if (vma->vm_pgoff >= pages || k >= pages - vma->vm_pgoff) {
            pr_info("sorkan: memory off bounds");
            return -EINVAL;
        }
        u64 position = (static_cast<u64>(vma->vm_pgoff) + k) << PAGE_SHIFT;
        unsigned long pfn = vmalloc_to_pfn(static_cast<char*>(gctx.sh_mem) + position);
        int ret = remap_pfn_range(vma, vma->vm_start + (k << PAGE_SHIFT), pfn, PAGE_SIZE, vma->vm_page_prot);
        if (ret)
            return ret;
    }
    return 0;
}

int sorkan_mmap_locked(struct vm_area_struct* vma)
{
    unsigned long size = vma->vm_end - vma->vm_start;
    int ret = sorkan_ensure_shmem_locked();
    if (ret) {
        pr_info("sorkan: ensure shmem failed in mmap (%d)\n", ret);
        return ret;
    }
    pr_debug("sorkan: mmap , start = %lu end = %lu size = %lu pageoff %lu allocated %llu ", vma->vm_start, vma->vm_end,
             size, vma->vm_pgoff, gctx.allocatedmem);
    if (gctx.allocatedmem < size) {
        pr_info("sorkan: mmap wrong length size %lu allocatedmem %llu \n", size, gctx.allocatedmem);
        return -EINVAL;
    }
    if (size % PAGE_SIZE) {
        pr_info("sorkan: mmap size is not page aligned\n");
        return -EINVAL;
    }
    ret = sorkan_remap_locked(vma, size);
    if (ret)
        return ret;
    gctx.mmap_count++;
    gctx.size_locked = true;
    vma->vm_ops = &sorkan_vm_ops;
    return 0;
}

int sorkan_mmap(struct file*, struct vm_area_struct* vma)
{
    mutex_lock(&gctx.lock);
    int ret = sorkan_mmap_locked(vma);
    mutex_unlock(&gctx.lock);
    return ret;
}

int sorkan_open(struct inode*, struct file*)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    mutex_lock(&gctx.lock);
    gctx.refcount++;
    pr_debug("sorkan: refcount:%u Device opened\n", gctx.refcount);
    mutex_unlock(&gctx.lock);
    return 0;
}

int sorkan_release(struct inode*, struct file*)
{
    mutex_lock(&gctx.lock);
    gctx.refcount--;
    pr_debug("sorkan: refcount %u Device successfully closed\n", gctx.refcount);
    mutex_unlock(&gctx.lock);
    return 0;
}

long sorkan_set_map_size(unsigned long arg)
{
    u64 mb;
    if (copy_from_user(&mb, reinterpret_cast<const void __user*>(arg), sizeof(mb))) {
        pr_info("sorkan: failed in copy_from_user");
        return -EFAULT;
    }
    if (mb < MIN_SIZE_MB || mb >= MAX_SIZE_MB) {
        pr_info("sorkan: map_size %llu must be in [512M, MAX_SIZE)", mb << 20);
        return -EINVAL;
    }
    if (mb & 1) {
        pr_info("sorkan: map_size %llu is not 2M aligned", mb << 20);
        return -EINVAL;
    }
    mutex_lock(&gctx.lock);
    // Only a successful mmap locks the size; an allocated buffer keeps its own size regardless.
    bool locked = gctx.size_locked;
    if (!locked)
        WRITE_ONCE(memsize_mb, mb);
    mutex_unlock(&gctx.lock);
    if (locked) {
        pr_info("sorkan: map size locked after first mmap\n");
        return -EBUSY;
    }
    pr_info("sorkan: map_size (logical) %llu MiB; alloc on mmap\n", mb);
    return 0;
}

long sorkan_get_map_size(unsigned long arg)
{
    mutex_lock(&gctx.lock);
    u64 mb = READ_ONCE(memsize_mb);
    mutex_unlock(&gctx.lock);
    if (copy_to_user(reinterpret_cast<void __user*>(arg), &mb, sizeof(mb))) {
        pr_info("sorkan: failed in copy_to_user (GET_MAP_SIZE)");
        return -EFAULT;
    }
    return 0;
}

long sorkan_get_pfn_checked(const ioctldata& req, unsigned long arg)
{
    mutex_lock(&gctx.lock);
    s32 mmap_count = gctx.mmap_count;
    void* sh_mem = gctx.sh_mem;
    u64 allocatedmem = gctx.allocatedmem;
    mutex_unlock(&gctx.lock);
    // No lock from here on: copies to user memory may fault, and the buffer never moves.
    if (mmap_count == 0) {
        pr_info("sorkan: GET_PFN requires an active mmap");
        return -EINVAL;
    }
    if (!sh_mem) {
        pr_info("sorkan: GET_PFN: missing backing store");
        return -EINVAL;
    }
    if (req.array_size > allocatedmem / PAGE_SIZE) {
        pr_info("sorkan: Invalid size of array %d", req.array_size);
        return -EINVAL;
    }
    if (req.offset > allocatedmem) {
        pr_info("sorkan: Invalid offset for ioctl");
        return -EINVAL;
    }
    if (req.offset % PAGE_SIZE) {
        pr_info("sorkan: start offset should be multiple of PAGE_SIZE: %lu", req.offset);
        return -EINVAL;
    }
    pr_debug("sorkan: offset %lu array_size %d pageoff %lu ", req.offset, req.array_size, req.offset / PAGE_SIZE);
    for (u32 i = 0; i < req.array_size; i++) {
        u64 position = req.offset + static_cast<u64>(i) * PAGE_SIZE;
        if (position >= allocatedmem) {
            pr_info("sorkan: memory off bounds");
            return -EINVAL;
        }
        unsigned long pfn = vmalloc_to_pfn(static_cast<char*>(sh_mem) + position);
        pr_debug("sorkan: page no %d to copy %lu", i, pfn);
        void __user* dst = reinterpret_cast<void __user*>(arg + IOCTLDATA_HEADER + 8ul * i);
        if (copy_to_user(dst, &pfn, sizeof(pfn))) {
            pr_info("sorkan: failed in copy_to_user");
            return -EFAULT;
        }
    }
    return 0;
}

long sorkan_get_pfn(unsigned long arg)
{
    auto* req = static_cast<ioctldata*>(vmalloc(IOCTLDATA_HEADER));
    if (!req) {
        pr_info("sorkan: failed in allocation of memory in ioctl");
        return -ENOMEM;
    }
    long ret;
    if (copy_from_user(req, reinterpret_cast<const void __user*>(arg), IOCTLDATA_HEADER)) {
        pr_info("sorkan: failed in copy_from_user");
        ret = -EFAULT;
    } else {
        ret = sorkan_get_pfn_checked(*req, arg);
    }
    vfree(req);
    return ret;
}

long sorkan_ioctl(struct file*, unsigned int cmd, unsigned long arg)
{
    pr_debug("sorkan: ioctl cmd is %d", cmd);
    switch (cmd) {
    case GET_PFN:
        return sorkan_get_pfn(arg);
    case SET_MAP_SIZE:
        return sorkan_set_map_size(arg);
    case GET_MAP_SIZE:
        return sorkan_get_map_size(arg);
    default:
        pr_debug("sorkan : Unhandled IOCTL command");
        return -EINVAL;
    }
}

const struct file_operations sorkan_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = sorkan_ioctl,
    .compat_ioctl = nullptr,
    .mmap = sorkan_mmap,
    .open = sorkan_open,
    .flush = nullptr,
    .release = sorkan_release,
    .fsync = nullptr,
};

} // namespace

extern "C" {

static int sorkan_init(void)
{
    unsigned long mb = READ_ONCE(memsize_mb);
    pr_info("sorkan: Module parameter memsize_mb %lu\n", mb);
    if (!memsize_in_range(mb)) {
        pr_info("sorkan: memsize_mb out of range (need 512M..MAX_SIZE)\n");
        return -EINVAL;
    }
    mutex_init(&gctx.lock);
    gctx.major = __register_chrdev(0, 0, SORKAN_MINORS, "sorkan", &sorkan_fops);
    if (gctx.major < 0) {
        pr_info("sorkan: fail to register major number!");
        return gctx.major;
    }
    gctx.class_ = class_create("sorkan");
    if (IS_ERR(gctx.class_)) {
        pr_info("sorkan: failed to register device class");
        __unregister_chrdev(gctx.major, 0, SORKAN_MINORS, "sorkan");
        pr_info("sorkan: Failed in init unregistered!");
        return PTR_ERR(gctx.class_);
    }
    gctx.device = device_create(gctx.class_, nullptr, sorkan_devt(), nullptr, "sorkan");
    if (IS_ERR(gctx.device)) {
        pr_info("sorkan: failed in device_create\n");
        class_destroy(gctx.class_);
        __unregister_chrdev(gctx.major, 0, SORKAN_MINORS, "sorkan");
        pr_info("sorkan: Failed in init unregistered!");
        return PTR_ERR(gctx.device);
    }
    return 0;
}

static void sorkan_exit(void)
{
    mutex_lock(&gctx.lock);
    pr_info("sorkan: unregistering refcount %d", gctx.refcount);
    // Only a forced unload gets here with users left; their pages must stay valid.
    bool busy = gctx.refcount > 0 || gctx.mmap_count > 0;
    mutex_unlock(&gctx.lock);
    if (busy)
        pr_warn("Device is busy\n");
    device_destroy(gctx.class_, sorkan_devt());
    class_destroy(gctx.class_);
    __unregister_chrdev(gctx.major, 0, SORKAN_MINORS, "sorkan");
    if (gctx.sh_mem && !busy)
        vfree(gctx.sh_mem);
    pr_info("sorkan: unregistered!");
}

} // extern "C"

// The alias form finds the function by its literal name, which is why both entry points are
// declared with C linkage outside the unnamed namespace.
module_init(sorkan_init);
module_exit(sorkan_exit);

MODULE_LICENSE("GPL v2");
