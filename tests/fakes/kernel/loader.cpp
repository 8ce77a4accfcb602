// Module loader: dlopen by name, then the module's own sections (read from its ELF file) give the
// module record, the symbol versions, the parameters and the debug descriptors.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "modules/kernel/printk.h"
#include "tests/fakes/kernel/internal.h"

namespace fk {
namespace {

// Loads test modules as shared libraries and plays the kernel's part in their life. module_load
// reads the section table from the file, maps the library, finds its records by section name,
// checks symbol versions, applies the arguments and then runs init. References taken through
// try_module_get hold off module_unload unless it is forced. One mutex guards the module table,
// states and counts, but it is released around init and exit. A module is going while exit runs
// and gone afterwards, and its library is closed once no references remain.
enum class mod_state { live, going, gone };

struct loaded_module {
    std::string name;
    void* handle = nullptr;
    // Points into the mapped library, as params and debug do, so it is dead after dlclose.
    struct module* rec = nullptr;
    std::vector<const kernel_param*> params;
    std::vector<_ddebug*> debug;
    int refs = 0;
    mod_state state = mod_state::live;
};

std::mutex mods_mutex;
std::map<std::string, loaded_module*> mods;
std::string module_dir = FK_MODULE_DIR;

struct section {
    uint64_t addr = 0;
    uint64_t size = 0;
};

bool read_sections(const std::string& path, std::map<std::string, section>& out)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty and fails here.
    if (file.size() < sizeof(Elf64_Ehdr))
        return false;
    Elf64_Ehdr eh;
    memcpy(&eh, file.data(), sizeof(eh));
    // The whole section table must lie inside the file before it is copied: with e_shoff 1000 and
    // 30 headers of 64 bytes, at least 2920 bytes are needed.
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size() || eh.e_shstrndx >= eh.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    memcpy(sh.data(), file.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sh[eh.e_shstrndx];
    for (const auto& s : sh) {
        if (s.sh_name >= names.sh_size || names.sh_offset + names.sh_size > file.size())
            return false;
        out[std::string(file.data() + names.sh_offset + s.sh_name)] = {s.sh_addr, s.sh_size};
    }
    return true;
}

std::map<std::string, uint64_t> kernel_exports()
{
    std::map<std::string, uint64_t> crcs;
    std::ifstream in(FK_SYMVERS);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string crc, name;
        fields >> crc >> name;
        crcs[name] = std::stoull(crc, nullptr, 16);
    }
    return crcs;
}

template <typename T>
std::vector<T*> section_entries(const std::map<std::string, section>& secs, const char* name, uintptr_t base)
{
    std::vector<T*> out;
    auto it = secs.find(name);
    if (it == secs.end())
        return out;
    // Walks the section as a packed array of T and ignores a tail shorter than one record: 100
    // bytes of 40-byte records give 2 entries. The step is sizeof(T), so T must match the layout
    // the module was built with.
    for (uint64_t off = 0; off + sizeof(T) <= it->second.size; off += sizeof(T))
        out.push_back(reinterpret_cast<T*>(base + it->second.addr + off));
    return out;
}

int check_versions(const std::string& name, const std::vector<modversion_info*>& versions)
{
    static const auto exports = kernel_exports();
    for (auto* v : versions) {
        auto it = exports.find(v->name);
        if (it == exports.end()) {
            kernel_log(3, name + ": Unknown symbol " + v->name);
            return -ENOENT;
        }
        if (it->second != v->crc) {
            kernel_log(3, name + ": disagrees about version of symbol " + v->name);
            return -EINVAL;
        }
    }
    return 0;
}

const kernel_param* find_param(const loaded_module& m, const std::string& param)
{
    for (auto* kp : m.params)
        if (param == kp->name)
            return kp;
    return nullptr;
}

int apply_args(const loaded_module& m, const std::string& args)
{
    std::istringstream words(args);
    std::string word;
    while (words >> word) {
        // memsize_mb=512 splits into key and value. A word without '=' becomes the key as a whole,
        // since substr takes npos as "the rest", and its value is empty.
        auto eq = word.find('=');
        std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
        const kernel_param* kp = find_param(m, key);
        if (!kp) {
            kernel_log(4, m.name + ": unknown parameter '" + key + "' ignored");
            continue;
        }
        if (int err = kp->ops->set(value.c_str(), kp))
            return err;
    }
    return 0;
}

void drop(loaded_module* m)
{
    // The caller holds mods_mutex. Both m and its map entry are gone on return, and m goes last
    // because its name is the key for the erase.
    dlclose(m->handle);
    mods.erase(m->name);
    delete m;
}

} // namespace

int module_load(const std::string& name, const std::string& args)
{
    std::unique_lock g(mods_mutex);
    // A name stays taken until drop, so this also refuses a load while a forced unload still waits
    // for references, when module_loaded already says false.
    if (mods.count(name))
        return -EEXIST;
    std::string path = module_dir + "/" + name + ".so";
    std::map<std::string, section> secs;
    if (!read_sections(path, secs))
        return -ENOENT;
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps one module's symbols out of the lookup for others.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "fake kernel: %s\n", dlerror());
        return -ENOEXEC;
    }
    link_map* lm = nullptr;
    dlinfo(handle, RTLD_DI_LINKMAP, &lm);
    auto* m = new loaded_module;
    m->name = name;
    m->handle = handle;
    auto records = section_entries<struct module>(secs, ".gnu.linkonce.this_module", lm->l_addr);
    // Exactly one module record is expected; none or several leaves rec null and ends in -ENOEXEC.
    m->rec = records.size() == 1 ? records[0] : nullptr;
    for (auto* kp : section_entries<kernel_param>(secs, "__param", lm->l_addr))
        m->params.push_back(kp);
    m->debug = section_entries<_ddebug>(secs, "__dyndbg", lm->l_addr);
    int err =
        m->rec ? check_versions(name, section_entries<modversion_info>(secs, "__versions", lm->l_addr)) : -ENOEXEC;
    if (!err)
        err = apply_args(*m, args);
    if (err) {
        dlclose(handle);
        delete m;
        return err;
    }
    // Entered before init, so that try_module_get finds the module, already live, while init runs.
    mods[name] = m;
    g.unlock();
    // init runs in kernel context (no process) and may register things that take mods_mutex.
    err = m->rec->init ? m->rec->init() : 0;
    if (err) {
        g.lock();
        drop(m);
    }
    return err;
}

std::string module_directory(const std::string& dir)
{
    std::lock_guard g(mods_mutex);
    std::string old = module_dir;
    if (!dir.empty())
        module_dir = dir;
    return old;
}

std::string kernel_symvers() { return FK_SYMVERS; }

int module_unload(const std::string& name, bool force)
{
    std::unique_lock g(mods_mutex);
    auto it = mods.find(name);
    if (it == mods.end() || it->second->state != mod_state::live)
        return -ENOENT;
    loaded_module* m = it->second;
    if (!m->rec->exit || (m->refs > 0 && !force))
        return -EBUSY;
    // From here try_module_get refuses new references and a second unload gets -ENOENT, while the
    // mutex is free for calls that exit leads to, such as module_put.
    m->state = mod_state::going;
    g.unlock();
    m->rec->exit();
    g.lock();
    m->state = mod_state::gone;
    // After a forced unload with 2 references left, the library stays mapped and the second
    // module_put drops it.
    if (m->refs == 0)
        drop(m);
    return 0;
}

bool module_loaded(const std::string& name)
{
    std::lock_guard g(mods_mutex);
    auto it = mods.find(name);
    return it != mods.end() && it->second->state == mod_state::live;
}

int module_refs(const std::string& name)
{
    std::lock_guard g(mods_mutex);
    auto it = mods.find(name);
    return it == mods.end() ? 0 : it->second->refs;
}

bool try_module_get(struct module* rec)
{
    std::lock_guard g(mods_mutex);
    for (auto& [name, m] : mods) {
        if (m->rec == rec) {
            if (m->state != mod_state::live)
                return false;
            m->refs++;
            return true;
        }
    }
    // A null record stands for code with no owning module: there is nothing to count, so it
    // succeeds. An unknown record fails.
    return rec == nullptr;
}

void module_put(struct module* rec)
{
    std::lock_guard g(mods_mutex);
    for (auto& [name, m] : mods) {
        if (m->rec == rec) {
            // drop erases the entry the loop stands on, so the loop must end right after it.
            if (--m->refs == 0 && m->state == mod_state::gone)
                drop(m);
            return;
        }
    }
}

int module_param_write(const std::string& name, const std::string& param, const std::string& value)
{
    std::lock_guard g(mods_mutex);
    auto it = mods.find(name);
    const kernel_param* kp = it == mods.end() ? nullptr : find_param(*it->second, param);
    if (!kp || kp->perm == 0)
        return -ENOENT; // no file in the parameter directory
    if (!(kp->perm & 0222))
        return -EACCES;
    return kp->ops->set(value.c_str(), kp);
}

int module_param_read(const std::string& name, const std::string& param, std::string& value)
{
    std::lock_guard g(mods_mutex);
    auto it = mods.find(name);
    const kernel_param* kp = it == mods.end() ? nullptr : find_param(*it->second, param);
    if (!kp || kp->perm == 0)
        return -ENOENT;
    char buffer[64];
    // The getters limit themselves to the same 64 bytes. The longest unsigned long takes 20 digits
    // plus a newline, so n is the length really written.
    int n = kp->ops->get(buffer, kp);
    value.assign(buffer, n > 0 ? n : 0);
    return 0;
}

size_t dyndbg_enable(const std::string& name, bool on)
{
    std::lock_guard g(mods_mutex);
    auto it = mods.find(name);
    if (it == mods.end())
        return 0;
    for (auto* d : it->second->debug)
        __atomic_store_n(&d->flags, on ? DDEBUG_PRINT : 0, __ATOMIC_RELAXED);
    return it->second->debug.size();
}

} // namespace fk

namespace {

template <typename T> bool parse_number(const char* val, T& out)
{
    // strtoull would accept a leading minus and wrap the value around, so it is refused first.
    if (!val || !*val || *val == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(val, &end, 0);
    if (errno || (*end && !(*end == '\n' && end[1] == 0)))
        return false;
    out = static_cast<T>(v);
    // Catches values too wide for T: with a 32-bit T, 4294967296 would be stored as 0, differ from
    // v and be refused.
    return static_cast<unsigned long long>(out) == v;
}

int set_ulong(const char* val, const kernel_param* kp)
{
    unsigned long v;
    if (!parse_number(val, v))
        return -EINVAL;
    __atomic_store_n(static_cast<unsigned long*>(kp->arg), v, __ATOMIC_RELAXED);
    return 0;
}

int get_ulong(char* buffer, const kernel_param* kp)
{
    return snprintf(buffer, 64, "%lu\n", __atomic_load_n(static_cast<unsigned long*>(kp->arg), __ATOMIC_RELAXED));
}

int set_int(const char* val, const kernel_param* kp)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(val, &end, 0);
    // 2147483648 fits a 64-bit long without setting errno, so the range of int needs its own test.
    if (!*val || errno || *end || v < INT32_MIN || v > INT32_MAX)
        return -EINVAL;
    __atomic_store_n(static_cast<int*>(kp->arg), static_cast<int>(v), __ATOMIC_RELAXED);
    return 0;
}

int get_int(char* buffer, const kernel_param* kp)
{
    return snprintf(buffer, 64, "%d\n", __atomic_load_n(static_cast<int*>(kp->arg), __ATOMIC_RELAXED));
}

} // namespace

// Written directly after extern "C", these const objects get external linkage and plain names, so
// parameter records outside this file can refer to them.
extern "C" const struct kernel_param_ops param_ops_ulong = {set_ulong, get_ulong};
extern "C" const struct kernel_param_ops param_ops_int = {set_int, get_int};
