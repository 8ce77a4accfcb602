// Fuzz target of the sorkan module through the host kernel: a load with a memsize_mb text, then
// a sequence of user calls from processes with and without CAP_SYS_ADMIN: opens and closes, the
// three ioctl commands (and others) with argument buffers of any size or no buffer at all,
// mmap lengths and offsets, munmap, forks and exits, and writes of the parameter. Frame numbers
// that GET_PFN reports must be the frames a mapping of the buffer shows; a mapping must lie
// inside the buffer, which the first mmap past the range check allocates with memsize_mb MiB;
// GET_MAP_SIZE reports memsize_mb as it stands; SET_MAP_SIZE is busy exactly after a successful
// mmap; after the last user is gone the module unloads and every page, device and registration is
// released.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/kernel/fake_kernel.h"
#include "tests/fuzz/common/fuzz_check.h"
#include "tests/fuzz/modules/module_image.h"

namespace {

constexpr unsigned int GET_PFN = 3, SET_MAP_SIZE = 4, GET_MAP_SIZE = 5;
constexpr unsigned long PAGE = 4096, MiB = 1ul << 20;
constexpr uint64_t CAP_SYS_ADMIN_BIT = 1ull << 21;

struct mapping {
    fk::process* p;
    unsigned long addr, length, pgoff;
};

struct world {
    std::vector<fk::process*> procs;
    std::vector<std::pair<fk::process*, int>> fds;
    std::vector<mapping> maps;
    uint64_t buffer_mb = 0; // size of the buffer once an mmap allocated it
    bool locked = false;    // a successful mmap happened: the size may no longer change
};

// memsize_mb as the kernel's parameter file shows it.
uint64_t memsize_mb()
{
    std::string value;
    FUZZ_CHECK(fk::module_param_read("sorkan", "memsize_mb", value) == 0);
    return std::strtoull(value.c_str(), nullptr, 10);
}

// A number text for the parameter: mostly near the limits, in any base, sometimes garbled.
std::string number_text(FuzzedDataProvider& in)
{
    static constexpr unsigned long VALUES[] = {0, 1, 511, 512, 513, 1024, 8191, 8192, 4096};
    const unsigned long v =
        in.ConsumeBool() ? in.PickValueInArray(VALUES) : in.ConsumeIntegralInRange<unsigned long>(0, 9000);
    std::string text;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        text = "0x" + [&] {
            char b[24];
            std::snprintf(b, sizeof b, "%lx", v);
            return std::string(b);
        }();
        break;
    case 1:
        text = "0" + [&] {
            char b[24];
            std::snprintf(b, sizeof b, "%lo", v);
            return std::string(b);
        }();
        break;
    case 2:
        text = in.ConsumeRandomLengthString(12);
        break;
    default:
        text = std::to_string(v);
        break;
    }
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        text += in.ConsumeBool() ? "\n" : in.ConsumeRandomLengthString(3);
    // Spaces would split the load line into words of their own.
    for (char& c : text)
        if (c == ' ' || c == '\t' || c == '\n' || c == 0)
            c = c == '\n' && &c == &text.back() ? c : 'x';
    return text;
}

fk::process* pick_process(FuzzedDataProvider& in, world& w)
{
    if (w.procs.empty() || in.ConsumeIntegralInRange<int>(0, 7) == 0)
        w.procs.push_back(fk::process_create(in.ConsumeIntegralInRange<int>(0, 3) ? fk::CAPS_ALL : ~CAP_SYS_ADMIN_BIT));
    return w.procs[in.ConsumeIntegralInRange<size_t>(0, w.procs.size() - 1)];
}

// An ioctl argument: a user buffer of the input's bytes (of any length), or an address with
// nothing behind it.
unsigned long argument(FuzzedDataProvider& in, fk::process* p, std::vector<uint8_t> content)
{
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        return in.ConsumeBool() ? 0 : in.ConsumeIntegral<unsigned long>();
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        content.resize(in.ConsumeIntegralInRange<size_t>(0, content.size()));
    if (content.empty())
        content.push_back(0);
    // The buffer ends where the user's memory ends (a guard page follows), so a write past it faults.
    const unsigned long pages = (content.size() + PAGE - 1) & ~(PAGE - 1);
    const unsigned long arg = fk::user_alloc(p, pages) + pages - content.size();
    FUZZ_CHECK(fk::user_write(p, arg, content.data(), content.size()));
    return arg;
}

// GET_PFN: the frame numbers written are those a mapping at page offset 0 shows.
void get_pfn(FuzzedDataProvider& in, world& w, fk::process* p, int fd)
{
    const uint64_t offset =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1024) * PAGE : in.ConsumeIntegral<uint64_t>();
    const uint32_t count =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 64) : in.ConsumeIntegral<uint32_t>();
    const size_t room = in.ConsumeBool() ? std::min<uint32_t>(count, 64) : in.ConsumeIntegralInRange<size_t>(0, 64);
    std::vector<uint8_t> buf(12 + 8 * room, 0xee);
    std::memcpy(buf.data(), &offset, 8);
    std::memcpy(buf.data() + 8, &count, 4);
    const unsigned long arg = argument(in, p, buf);
    const long ret = fk::sys_ioctl(p, fd, GET_PFN, arg);
    FUZZ_CHECK(ret == 0 || ret == -EINVAL || ret == -EFAULT || ret == -ENOMEM || ret == -EACCES || ret == -EBADF);
    if (ret != 0)
        return;
    FUZZ_CHECK(count <= room); // the whole array was written, so the buffer held it
    std::vector<uint64_t> pfns(count);
    FUZZ_CHECK(fk::user_read(p, arg + 12, pfns.data(), 8 * count));
    for (const mapping& m : w.maps)
        if (m.pgoff == 0)
            for (uint32_t i = 0; i < count; i++)
                if (offset + i * PAGE < m.length)
                    FUZZ_CHECK(fk::user_pfn(m.p, m.addr + offset + i * PAGE) == pfns[i]);
}

void mmap(FuzzedDataProvider& in, world& w, fk::process* p, int fd)
{
    const unsigned long length = in.ConsumeBool()   ? in.ConsumeIntegralInRange<unsigned long>(0, 64) * PAGE
                                 : in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned long>(0, 16) * 512 * MiB
                                                    : in.ConsumeIntegral<unsigned long>() % (9000 * MiB);
    const unsigned long pgoff =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned long>(0, 0x40000) : in.ConsumeIntegral<unsigned long>();
    const uint64_t mb = memsize_mb();
    const uint64_t before = fk::pages_stats().live_bytes;
    const long addr = fk::sys_mmap(p, length, fd, pgoff);
    // The first mmap that gets past the range check allocates memsize_mb MiB, once, failed or not.
    if (const uint64_t grown = fk::pages_stats().live_bytes - before) {
        FUZZ_CHECK(w.buffer_mb == 0 && mb >= 512 && mb < 8192 && grown == mb << 20);
        w.buffer_mb = mb;
    }
    if (addr < 0 && addr > -4096)
        return;
    w.locked = true;
    // The kernel maps whole pages: the length is rounded up before the driver sees it.
    const unsigned long mapped = (length + PAGE - 1) & ~(PAGE - 1);
    // Inside the buffer, each page backed.
    const uint64_t bytes = w.buffer_mb << 20;
    FUZZ_CHECK(mapped && pgoff < bytes / PAGE && mapped <= bytes - pgoff * PAGE);
    for (unsigned long at = 0; at < mapped; at += (mapped / 8 > PAGE ? mapped / 8 & ~(PAGE - 1) : PAGE))
        FUZZ_CHECK(fk::user_pfn(p, addr + at) != 0);
    w.maps.push_back({p, static_cast<unsigned long>(addr), mapped, pgoff});
}

void step(FuzzedDataProvider& in, world& w)
{
    fk::process* p = pick_process(in, w);
    const int fd = w.fds.empty() ? -1 : w.fds[in.ConsumeIntegralInRange<size_t>(0, w.fds.size() - 1)].second;
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0: {
        const int opened = fk::sys_open(p, "/dev/sorkan");
        if (opened >= 0)
            w.fds.push_back({p, opened});
        else
            FUZZ_CHECK(opened == -EACCES);
        break;
    }
    case 1:
        for (size_t i = 0; i < w.fds.size(); i++)
            if (w.fds[i].first == p) {
                FUZZ_CHECK(fk::sys_close(p, w.fds[i].second) == 0);
                w.fds.erase(w.fds.begin() + long(i));
                break;
            }
        break;
    case 2: {
        uint64_t mb =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(500, 8200) : in.ConsumeIntegral<uint64_t>();
        std::vector<uint8_t> buf(8);
        std::memcpy(buf.data(), &mb, 8);
        const unsigned long arg = argument(in, p, buf);
        const long ret = fk::sys_ioctl(p, fd, SET_MAP_SIZE, arg);
        FUZZ_CHECK(ret == 0 || ret == -EINVAL || ret == -EBUSY || ret == -EFAULT || ret == -EBADF);
        // Busy only after a successful mmap, and always then; a count taken is memsize_mb from now on.
        FUZZ_CHECK(ret != -EBUSY || w.locked);
        FUZZ_CHECK(ret != 0 || !w.locked);
        if (ret == 0)
            FUZZ_CHECK(fk::user_read(p, arg, &mb, 8) && memsize_mb() == mb);
        break;
    }
    case 3: {
        const unsigned long arg = argument(in, p, std::vector<uint8_t>(8));
        uint64_t mb = 0;
        const long ret = fk::sys_ioctl(p, fd, GET_MAP_SIZE, arg);
        if (ret == 0) {
            // The parameter as it stands, whatever was written to it, buffer or not.
            std::string value;
            FUZZ_CHECK(fk::user_read(p, arg, &mb, 8) && fk::module_param_read("sorkan", "memsize_mb", value) == 0);
            FUZZ_CHECK(std::to_string(mb) + "\n" == value);
        }
        break;
    }
    case 4:
        get_pfn(in, w, p, fd);
        break;
    case 5: {
        const unsigned int cmd = in.ConsumeIntegral<unsigned int>();
        const long ret = in.ConsumeBool() ? fk::sys_ioctl(p, fd, cmd, argument(in, p, in.ConsumeBytes<uint8_t>(32)))
                                          : fk::sys_ioctl32(p, fd, cmd, argument(in, p, in.ConsumeBytes<uint8_t>(32)));
        FUZZ_CHECK(ret <= 0);
        break;
    }
    case 6:
        mmap(in, w, p, fd);
        break;
    case 7:
        for (size_t i = 0; i < w.maps.size(); i++)
            if (w.maps[i].p == p) {
                FUZZ_CHECK(fk::sys_munmap(p, w.maps[i].addr, w.maps[i].length) == 0);
                w.maps.erase(w.maps.begin() + long(i));
                break;
            }
        break;
    case 8:
        (void)fk::module_param_write("sorkan", "memsize_mb", number_text(in));
        break;
    case 9:
        if (w.procs.size() < 6) {
            w.procs.push_back(fk::process_fork(p));
            // The child holds the parent's files and mappings too; it is tracked for its exit only.
        }
        break;
    case 10: {
        fk::process_exit(p);
        std::erase(w.procs, p);
        std::erase_if(w.fds, [&](const auto& f) { return f.first == p; });
        std::erase_if(w.maps, [&](const mapping& m) { return m.p == p; });
        break;
    }
    default: {
        std::string value;
        FUZZ_CHECK(fk::module_param_read("sorkan", "memsize_mb", value) == 0);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fk::fault_clear();
    const fk::page_stats baseline = fk::pages_stats();
    const uint64_t bad_calls = fk::bad_calls();
    const std::string args = in.ConsumeBool() ? "memsize_mb=" + number_text(in) : "";
    if (module_image::load("sorkan", args) != 0) {
        FUZZ_CHECK(!fk::module_loaded("sorkan") && fk::chrdev_regions() == 0 && fk::devices() == 0);
        fk::log_clear();
        return 0;
    }
    world w;
    for (int n = 0; n < 24 && in.remaining_bytes(); n++)
        step(in, w);
    for (fk::process* p : w.procs)
        fk::process_exit(p);
    FUZZ_CHECK(fk::module_refs("sorkan") == 0);
    FUZZ_CHECK(fk::module_unload("sorkan") == 0);
    FUZZ_CHECK(fk::chrdev_regions() == 0 && fk::device_classes() == 0 && fk::devices() == 0);
    FUZZ_CHECK(fk::bad_calls() == bad_calls);
    const fk::page_stats now = fk::pages_stats();
    FUZZ_CHECK(now.live_allocations == baseline.live_allocations && now.live_bytes == baseline.live_bytes);
    FUZZ_CHECK(now.bad_frees == baseline.bad_frees && now.bad_lookups == baseline.bad_lookups);
    FUZZ_CHECK(now.stale_access == baseline.stale_access);
    fk::log_clear();
    return 0;
}
