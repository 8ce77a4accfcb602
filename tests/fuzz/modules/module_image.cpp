#include "tests/fuzz/modules/module_image.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "tests/fakes/kernel/fake_kernel.h"

namespace module_image {
namespace {

struct segment {
    uintptr_t address;
    std::vector<uint8_t> initial;
};

// Byte copies that pass over the sanitizer's red zones between the module's globals.
__attribute__((no_sanitize("address"), noinline)) void copy_raw(uint8_t* to, const uint8_t* from, size_t n)
{
    for (size_t i = 0; i < n; i++)
        static_cast<volatile uint8_t*>(to)[i] = static_cast<const volatile uint8_t*>(from)[i];
}

struct search {
    const char* path;
    std::vector<segment>* out;
};

// The writable load segments of the object at path, less the part made read-only after
// relocation, copied as they are now.
int collect(dl_phdr_info* info, size_t, void* data)
{
    auto* s = static_cast<search*>(data);
    if (!info->dlpi_name || std::strcmp(info->dlpi_name, s->path) != 0)
        return 0;
    uintptr_t relro_start = 0, relro_end = 0;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            relro_start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            relro_end = relro_start + info->dlpi_phdr[i].p_memsz;
        }
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W))
            continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr, end = start + ph.p_memsz;
        if (start < relro_end && end > relro_start)
            start = relro_end > start ? relro_end : start;
        if (start >= end)
            continue;
        segment seg{start, std::vector<uint8_t>(end - start)};
        copy_raw(seg.initial.data(), reinterpret_cast<const uint8_t*>(start), seg.initial.size());
        s->out->push_back(std::move(seg));
    }
    return 1;
}

} // namespace

int load(const std::string& name, const std::string& args)
{
    static std::map<std::string, std::vector<segment>> images;
    const std::string dir = FUZZ_MODULE_DIR;
    auto it = images.find(name);
    if (it == images.end()) {
        const std::string path = dir + "/" + name + ".so";
        if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
            std::fprintf(stderr, "module_image: %s\n", dlerror());
            std::abort();
        }
        std::vector<segment> segments;
        search s{path.c_str(), &segments};
        dl_iterate_phdr(collect, &s);
        it = images.emplace(name, std::move(segments)).first;
        fk::module_directory(dir);
    }
    for (const segment& seg : it->second)
        copy_raw(reinterpret_cast<uint8_t*>(seg.address), seg.initial.data(), seg.initial.size());
    return fk::module_load(name, args);
}

} // namespace module_image
