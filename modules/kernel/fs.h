// Files, inodes and character devices.
#pragma once
#include "modules/kernel/types.h"

// Describes how a character device driver meets the kernel: it registers a range of device numbers
// with a file_operations table, whose callbacks then receive the open file. State kept per open
// file travels in private_data.
struct module;
struct vm_area_struct;

// A device number: major above a 20-bit minor (named apart from the C library's 64-bit dev_t).
typedef u32 kdev_t;
constexpr unsigned int MINORBITS = 20;
// MKDEV(10, 5) is 0xa00005, which MAJOR and MINOR split again into 10 and 5. The minor is not
// masked: 1 << 20 or more would alter the major.
constexpr kdev_t MKDEV(unsigned int major, unsigned int minor) { return (major << MINORBITS) | minor; }
constexpr unsigned int MAJOR(kdev_t dev) { return dev >> MINORBITS; }
constexpr unsigned int MINOR(kdev_t dev) { return dev & ((1u << MINORBITS) - 1); }

struct inode {
    kdev_t i_rdev;
    u32 i_mode;
};

struct file_operations;

struct file {
    const struct file_operations* f_op;
    struct inode* f_inode;
    unsigned int f_flags;
    void* private_data;
};

struct file_operations {
    // Normally THIS_MODULE, which keeps the module loaded while one of its files is open.
    struct module* owner;
    loff_t (*llseek)(struct file*, loff_t, int);
    ssize_t (*read)(struct file*, char __user*, size_t, loff_t*);
    ssize_t (*write)(struct file*, const char __user*, size_t, loff_t*);
    unsigned int (*poll)(struct file*, void*);
    long (*unlocked_ioctl)(struct file*, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file*, unsigned int, unsigned long);
    int (*mmap)(struct file*, struct vm_area_struct*);
    int (*open)(struct inode*, struct file*);
    int (*flush)(struct file*, void*);
    int (*release)(struct inode*, struct file*);
    int (*fsync)(struct file*, loff_t, loff_t, int);
};

// Major 0 asks for a free major, which is then the positive return value.
KERNEL_EXPORT int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
                                    const struct file_operations* fops);
KERNEL_EXPORT void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                                       const char* name);
