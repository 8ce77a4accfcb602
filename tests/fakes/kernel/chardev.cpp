// Character-device regions, device classes, devices with their /dev nodes, and the file calls
// (open, close, ioctl) that reach a driver's file operations.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "modules/kernel/device.h"
#include "tests/fakes/kernel/internal.h"

// Keeps character-device regions, classes and device nodes in tables guarded by one mutex, and
// leads file calls through them to a driver. A driver registers a region for its device numbers,
// creates a class, then a device whose node stores such a number. Opening the path finds the node,
// then the region covering its number, and stores that region's operations in the new file, where
// ioctl and the final release find them. Teardown calls that match no entry are recorded as bad
// calls.
struct device_class {
    std::string name;
};

struct device {
    const device_class* cls;
    kdev_t devt;
    std::string node;
};

namespace fk {
namespace {

struct chrdev_region {
    unsigned int major, baseminor, count;
    std::string name;
    const file_operations* fops;
};

// Guards the three tables below. It is not recursive, so a driver's callback must not run while it
// is held.
std::mutex vfs_mutex;
std::vector<chrdev_region> regions;
std::set<device_class*> classes;
std::map<std::string, device*> nodes;

constexpr unsigned int DYNAMIC_MAJOR_HIGH = 254, DYNAMIC_MAJOR_LOW = 234;

// The caller must hold vfs_mutex. A major counts as taken whatever minors its region covers, so
// two regions never share one.
bool major_taken(unsigned int major)
{
    for (auto& r : regions)
        if (r.major == major)
            return true;
    return false;
}

const file_operations* lookup_fops(kdev_t devt)
{
    // The caller must hold vfs_mutex. Subtracting the base after the first comparison avoids
    // overflow: base 4 with count 2 matches minors 4 and 5.
    for (auto& r : regions)
        if (r.major == MAJOR(devt) && MINOR(devt) >= r.baseminor && MINOR(devt) - r.baseminor < r.count)
            return r.fops;
    return nullptr;
}

} // namespace

void get_file(fake_file* f) { f->refs.fetch_add(1); }

void fput(fake_file* f)
{
    // fetch_sub returns the count before the decrement, so 1 marks the last reference and only
    // that caller goes on to free the file.
    if (f->refs.fetch_sub(1) != 1)
        return;
    if (f->f.f_op->release)
        f->f.f_op->release(&f->ino, &f->f);
    // The module is let go only after release has run, because that function belongs to the
    // module.
    module_put(f->owner);
    delete f;
}

int fd_install(process* p, fake_file* f);

int sys_open(process* p, const char* path)
{
    as_process as(p);
    const file_operations* fops = nullptr;
    kdev_t devt = 0;
    {
        // The lock covers both the lookup and try_module_get, so the region cannot be unregistered
        // between the two. It is dropped before the driver's open runs.
        std::lock_guard g(vfs_mutex);
        auto it = nodes.find(path);
        if (it == nodes.end())
            return -ENOENT;
        devt = it->second->devt;
        fops = lookup_fops(devt);
        // A node can outlive its region, and opening it then gives -ENXIO, while a path without a
        // node gives -ENOENT.
        if (!fops || !try_module_get(fops->owner))
            return -ENXIO;
    }
    auto* f = new fake_file{};
    f->refs = 1;
    f->owner = fops->owner;
    f->ino.i_rdev = devt;
    f->f.f_op = fops;
    f->f.f_inode = &f->ino;
    if (fops->open) {
        // After a failed open the driver's release is not called. Only the module reference and
        // the file are given back.
        if (int err = fops->open(&f->ino, &f->f)) {
            module_put(f->owner);
            delete f;
            return err;
        }
    }
    return fd_install(p, f);
}

namespace {

long do_ioctl(process* p, int fd, unsigned int cmd, unsigned long arg, bool compat)
{
    as_process as(p);
    fake_file* f = fd_get(p, fd);
    if (!f)
        return -EBADF;
    auto entry = compat ? f->f.f_op->compat_ioctl : f->f.f_op->unlocked_ioctl;
    long ret = entry ? entry(&f->f, cmd, arg) : -ENOTTY;
    // The file is put only after the handler returns, so closing the descriptor during the call
    // cannot free the file under it.
    fput(f);
    return ret;
}

} // namespace

long sys_ioctl(process* p, int fd, unsigned int cmd, unsigned long arg) { return do_ioctl(p, fd, cmd, arg, false); }

// A device without a compatibility entry answers 32-bit callers with -ENOTTY.
long sys_ioctl32(process* p, int fd, unsigned int cmd, unsigned long arg)
{
    // A 32-bit caller's argument has no upper half, so 0x100000010 reaches the driver as 0x10.
    return do_ioctl(p, fd, cmd, arg & 0xffffffffu, true);
}

bool device_node_exists(const char* path)
{
    std::lock_guard g(vfs_mutex);
    return nodes.count(path) != 0;
}

size_t chrdev_regions()
{
    std::lock_guard g(vfs_mutex);
    return regions.size();
}

size_t device_classes()
{
    std::lock_guard g(vfs_mutex);
    return classes.size();
}

size_t devices()
{
    std::lock_guard g(vfs_mutex);
    return nodes.size();
}

} // namespace fk

using fk::vfs_mutex;

extern "C" int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
                                 const struct file_operations* fops)
{
    fk::might_sleep("__register_chrdev");
    if (int err = fk::fault_check("__register_chrdev"))
        return err;
    std::lock_guard g(vfs_mutex);
    if (major == 0) {
        // Major 0 asks for a free number, searched downwards from 254 to 234. With 254 taken the
        // result is 253, and with all 21 taken it is -EBUSY.
        for (unsigned int m = fk::DYNAMIC_MAJOR_HIGH; m >= fk::DYNAMIC_MAJOR_LOW && !major; m--)
            if (!fk::major_taken(m))
                major = m;
        if (!major)
            return -EBUSY;
    } else if (fk::major_taken(major)) {
        return -EBUSY;
    }
    fk::regions.push_back({major, baseminor, count, name, fops});
    return static_cast<int>(major);
}

extern "C" void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name)
{
    std::lock_guard g(vfs_mutex);
    for (auto it = fk::regions.begin(); it != fk::regions.end(); ++it) {
        // All four values must match the registration, so a wrong count or name leaves the region
        // in place and is recorded as a bad call.
        if (it->major == major && it->baseminor == baseminor && it->count == count && it->name == name) {
            fk::regions.erase(it);
            return;
        }
    }
    fk::record_bad_call("__unregister_chrdev of an unknown region");
}

extern "C" struct device_class* class_create(const char* name)
{
    fk::might_sleep("class_create");
    // Failures come back as error pointers, not null, so callers must test with IS_ERR. The
    // injected failure is returned before any table changes.
    if (int err = fk::fault_check("class_create"))
        return ERR_PTR<device_class>(err);
    std::lock_guard g(vfs_mutex);
    for (auto* c : fk::classes)
        if (c->name == name)
            return ERR_PTR<device_class>(-EEXIST);
    auto* c = new device_class{name};
    fk::classes.insert(c);
    return c;
}

extern "C" void class_destroy(const struct device_class* cls)
{
    // Null and error pointers are ignored, so cleanup code may pass on a failed class_create
    // result.
    if (!cls || IS_ERR(cls))
        return;
    std::lock_guard g(vfs_mutex);
    // Looked up by address without reading through the pointer, so an unknown class is reported
    // rather than dereferenced.
    auto it = fk::classes.find(const_cast<device_class*>(cls));
    if (it == fk::classes.end()) {
        fk::record_bad_call("class_destroy of an unknown class");
        return;
    }
    // Each remaining device adds one bad call, and the class is destroyed all the same.
    for (auto& [path, d] : fk::nodes)
        if (d->cls == cls)
            fk::record_bad_call("class_destroy with devices left");
    fk::classes.erase(it);
    delete cls;
}

extern "C" struct device* device_create(const struct device_class* cls, struct device* parent, kdev_t devt,
                                        void* drvdata, const char* fmt, ...)
{
    (void)parent;
    (void)drvdata;
    fk::might_sleep("device_create");
    if (int err = fk::fault_check("device_create"))
        return ERR_PTR<device>(err);
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    // Names longer than 63 characters are cut to fit.
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    std::lock_guard g(vfs_mutex);
    // Only a class still in the table is accepted, compared by address, so an error pointer gives
    // -EINVAL.
    if (!fk::classes.count(const_cast<device_class*>(cls)))
        return ERR_PTR<device>(-EINVAL);
    std::string node = std::string("/dev/") + name;
    if (fk::nodes.count(node))
        return ERR_PTR<device>(-EEXIST);
    auto* d = new device{cls, devt, node};
    fk::nodes[node] = d;
    return d;
}

extern "C" void device_destroy(const struct device_class* cls, kdev_t devt)
{
    std::lock_guard g(vfs_mutex);
    for (auto it = fk::nodes.begin(); it != fk::nodes.end(); ++it) {
        if (it->second->cls == cls && it->second->devt == devt) {
            // The table holds plain pointers, so erasing the entry would not free the device. At
            // most one device is removed per call.
            delete it->second;
            fk::nodes.erase(it);
            return;
        }
    }
    fk::record_bad_call("device_destroy of an unknown device");
}
