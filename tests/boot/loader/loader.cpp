// A small boot loader for the roads no peer takes: entered by QEMU as a multiboot kernel, with the
// image (and optionally a prepared boot-parameter page and an initrd) as modules. It builds the
// boot-parameter page and identity page tables and enters the image's 64-bit or 32-bit entry.
//
// Loader command line: words before "--" select the road, the rest is the kernel command line.
//   entry64 | entry32     which entry (default entry64)
//   copysector            copy the image's whole first sector into the page (sets the sentinel)
//   la57                  enter the 64-bit entry on 5-level tables
//   load=HEX              load address of the protected-mode part (default 0x1000000)
//   setupdata             hand over a setup_data chain of three nodes above 32 MiB, one of them
//                         SETUP_INDIRECT naming a 1 MiB block; each range is printed as "TL avoid.N=START,END"
//   lowpattern            fill [0x9c000, 0x9f000) (where a paging switch borrows low memory) with the
//                         32-bit words address ^ 0x5a5aa5a5, for the kernel to find intact
//   xddisable             set IA32_MISC_ENABLE bit 34 (execute-disable bit disabled), as some
//                         firmware leaves it; printed as "TL misc_enable=HEX"
//   initrdat=HEX | initrdat=end[-HEX]
//                         put the initrd there instead of the top of low RAM: at an address, or at
//                         (a distance below) the end of the image's run area, output + init_size,
//                         output being the load address aligned as the image aligns it; printed as
//                         "TL initrd_start=", "TL initrd_end=", "TL run_start=", "TL run_end="
//   sdnode=HEX | sdnode=end-HEX
//                         the setup_data chain is one node at that (64-bit) address, or that far
//                         below the run area's end; below 4 GiB the loader writes it (type
//                         0x7f000010, 32 bytes of data, next 0), above it only links it (a row may
//                         place its bytes with QEMU's loader device); printed as "TL sdnode_at=" and
//                         "TL sdnode_end=", with the run area
// Modules are told apart by the last word of their string: image, page, initrd.
#include <stddef.h>
#include <stdint.h>

extern "C" [[noreturn]] void enter32(uint32_t entry, uint32_t page);
extern "C" [[noreturn]] void enter64(uint32_t entry, uint32_t page, uint32_t top_table, uint32_t cr4_bits);
extern "C" void loader_main(uint32_t magic, uint32_t info);

extern "C" void* memset(void* d, int c, size_t n)
{
    auto* p = static_cast<uint8_t*>(d);
    while (n--)
        *p++ = uint8_t(c);
    return d;
}

extern "C" void* memmove(void* d, const void* s, size_t n)
{
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    if (dst < src) {
        while (n--)
            *dst++ = *src++;
    } else {
        while (n--)
            dst[n] = src[n];
    }
    return d;
}

extern "C" void* memcpy(void* d, const void* s, size_t n) { return memmove(d, s, n); }

namespace {

constexpr uint32_t multiboot_magic = 0x2badb002;
constexpr uint32_t page_size = 4096;
constexpr uint32_t default_load = 0x1000000;
constexpr uint32_t la57_bit = 1u << 12;

struct multiboot_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};

struct multiboot_module {
    uint32_t start, end, string, reserved;
};

struct [[gnu::packed]] multiboot_mmap {
    uint32_t size;
    uint64_t addr, len;
    uint32_t type;
};

alignas(page_size) uint8_t boot_page[page_size];
alignas(page_size) uint64_t top5[512];
alignas(page_size) uint64_t top4[512];
alignas(page_size) uint64_t pdpt[512];
alignas(page_size) uint64_t pd[4][512];
char kernel_cmdline[2048];

void serial_putc(char c)
{
    uint8_t lsr = 0;
    for (int i = 0; i < 100000; ++i) {
        asm volatile("inb %1, %0" : "=a"(lsr) : "Nd"(uint16_t(0x3fd)));
        if (lsr & 0x20)
            break;
    }
    asm volatile("outb %0, %1" : : "a"(c), "Nd"(uint16_t(0x3f8)));
}

void print(const char* s)
{
    for (; *s; ++s) {
        if (*s == '\n')
            serial_putc('\r');
        serial_putc(*s);
    }
}

void print_hex(uint64_t v)
{
    char buf[19] = "0x";
    int n = 2;
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const unsigned d = unsigned(v >> shift) & 0xf;
        if (d || started || shift == 0) {
            buf[n++] = "0123456789abcdef"[d];
            started = true;
        }
    }
    buf[n] = 0;
    print(buf);
}

void print_key(const char* key, uint64_t v)
{
    print("TL ");
    print(key);
    print("=");
    print_hex(v);
    print("\n");
}

[[noreturn]] void stop(const char* why)
{
    print("TL ERROR ");
    print(why);
    print("\n");
    for (;;)
        asm volatile("cli; hlt");
}

bool word_is(const char* w, size_t len, const char* lit)
{
    size_t i = 0;
    for (; i < len && lit[i]; ++i)
        if (w[i] != lit[i])
            return false;
    return i == len && !lit[i];
}

uint64_t parse_hex(const char* s, size_t len)
{
    uint64_t v = 0;
    for (size_t i = (len > 2 && s[0] == '0' && (s[1] | 0x20) == 'x') ? 2 : 0; i < len; ++i) {
        const char c = char(s[i] | 0x20);
        v = v * 16 + uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
}

struct road {
    bool entry32 = false, copy_sector = false, la57 = false, low_pattern = false, setup_data = false,
         xd_disable = false;
    uint32_t load = default_load;
    bool initrd_at_set = false, initrd_at_end = false;
    uint32_t initrd_at = 0; // an address, or with initrd_at_end the distance below the run area's end
    uint64_t sd_node = 0;
    bool sd_node_at_end = false; // sd_node is the distance below the run area's end
};

constexpr uint32_t msr_misc_enable = 0x1a0;
constexpr uint32_t misc_enable_xd_disable_high = 1u << 2; // bit 34

void disable_execute_disable()
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr_misc_enable));
    hi |= misc_enable_xd_disable_high;
    asm volatile("wrmsr" : : "a"(lo), "d"(hi), "c"(msr_misc_enable));
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr_misc_enable));
    print("TL misc_enable=");
    print_hex(uint64_t(hi) << 32 | lo);
    print("\n");
}

// Splits the loader's own words from the kernel command line (after "--").
road parse_cmdline(const char* s)
{
    road r;
    size_t out = 0;
    bool kernel = false;
    while (s && *s) {
        while (*s == ' ')
            ++s;
        const char* w = s;
        while (*s && *s != ' ')
            ++s;
        const size_t len = size_t(s - w);
        if (!len)
            break;
        if (kernel) {
            if (out && out < sizeof(kernel_cmdline) - 1)
                kernel_cmdline[out++] = ' ';
            for (size_t i = 0; i < len && out < sizeof(kernel_cmdline) - 1; ++i)
                kernel_cmdline[out++] = w[i];
        } else if (word_is(w, len, "--")) {
            kernel = true;
        } else if (word_is(w, len, "entry32")) {
            r.entry32 = true;
        } else if (word_is(w, len, "copysector")) {
            r.copy_sector = true;
        } else if (word_is(w, len, "la57")) {
            r.la57 = true;
        } else if (word_is(w, len, "setupdata")) {
            r.setup_data = true;
        } else if (word_is(w, len, "lowpattern")) {
            r.low_pattern = true;
        } else if (word_is(w, len, "xddisable")) {
            r.xd_disable = true;
        } else if (len > 5 && word_is(w, 5, "load=")) {
            r.load = uint32_t(parse_hex(w + 5, len - 5));
        } else if (len > 9 && word_is(w, 9, "initrdat=")) {
            r.initrd_at_set = true;
            const char* v = w + 9;
            const size_t vlen = len - 9;
            r.initrd_at_end = vlen >= 3 && word_is(v, 3, "end");
            if (r.initrd_at_end)
                r.initrd_at = vlen > 4 && v[3] == '-' ? uint32_t(parse_hex(v + 4, vlen - 4)) : 0;
            else
                r.initrd_at = uint32_t(parse_hex(v, vlen));
        } else if (len > 11 && word_is(w, 11, "sdnode=end-")) {
            r.sd_node_at_end = true;
            r.sd_node = parse_hex(w + 11, len - 11);
        } else if (len > 7 && word_is(w, 7, "sdnode=")) {
            r.sd_node = parse_hex(w + 7, len - 7);
        }
    }
    kernel_cmdline[out] = 0;
    return r;
}

// The last word of a module's string names its role.
bool module_is(const multiboot_module& m, const char* role)
{
    const char* s = reinterpret_cast<const char*>(m.string);
    if (!s)
        return false;
    const char* last = s;
    for (const char* p = s; *p; ++p)
        if (*p == ' ' && p[1] && p[1] != ' ')
            last = p + 1;
    size_t len = 0;
    while (last[len] && last[len] != ' ')
        ++len;
    return word_is(last, len, role);
}

// A module without a role word is taken as the image when it comes first.
const multiboot_module* find_module(const multiboot_info& mbi, const char* role, bool first_by_default = false)
{
    if (!(mbi.flags & (1u << 3)))
        return nullptr;
    const auto* mods = reinterpret_cast<const multiboot_module*>(mbi.mods_addr);
    for (uint32_t i = 0; i < mbi.mods_count; ++i)
        if (module_is(mods[i], role))
            return &mods[i];
    return mbi.mods_count && first_by_default ? &mods[0] : nullptr;
}

template <typename T> void put(uint32_t offset, T v) { memcpy(boot_page + offset, &v, sizeof(T)); }

template <typename T> T get(const uint8_t* p, uint32_t offset)
{
    T v;
    memcpy(&v, p + offset, sizeof(T));
    return v;
}

// e820 table from the multiboot memory map; returns the end of the highest RAM below 4 GiB.
uint32_t fill_e820(const multiboot_info& mbi)
{
    if (!(mbi.flags & (1u << 6)))
        stop("no memory map");
    uint32_t n = 0;
    uint64_t top = 0;
    for (uint32_t off = 0; off < mbi.mmap_length && n < 128;) {
        const auto* e = reinterpret_cast<const multiboot_mmap*>(mbi.mmap_addr + off);
        const uint32_t at = 0x2d0 + n * 20;
        put<uint64_t>(at, e->addr);
        put<uint64_t>(at + 8, e->len);
        put<uint32_t>(at + 16, e->type);
        if (e->type == 1 && e->addr + e->len <= 0x100000000ull && e->addr + e->len > top)
            top = e->addr + e->len;
        ++n;
        off += e->size + 4;
    }
    boot_page[0x1e8] = uint8_t(n);
    return uint32_t(top);
}

constexpr uint32_t low_pattern_start = 0x9c000, low_pattern_end = 0x9f000, low_pattern_xor = 0x5a5aa5a5;

void write_low_pattern()
{
    for (uint32_t a = low_pattern_start; a < low_pattern_end; a += 4)
        *reinterpret_cast<volatile uint32_t*>(a) = a ^ low_pattern_xor;
}

struct [[gnu::packed]] setup_data_node {
    uint64_t next;
    uint32_t type, len;
};

void print_avoid(uint32_t n, uint64_t start, uint64_t end)
{
    print("TL avoid.");
    serial_putc(char('0' + n));
    print("=");
    print_hex(start);
    print(",");
    print_hex(end);
    print("\n");
}

// Places where the kernel must not land: a plain node, an indirect node and the block it names, and
// a small node last in the chain. Addresses lie in RAM well above the image and below 512 MiB.
void build_setup_data()
{
    constexpr uint32_t setup_indirect = 0x80000000u;
    constexpr uint32_t first = 0x3000100, second = 0x7000000, third = 0x9000080, block = 0x5000000;
    auto* a = reinterpret_cast<setup_data_node*>(first);
    auto* b = reinterpret_cast<setup_data_node*>(second);
    auto* c = reinterpret_cast<setup_data_node*>(third);
    *a = {second, 0x7f000001, 0x10000};
    *b = {third, setup_indirect, 24};
    const uint64_t indirect[3] = {uint64_t(0x7f000002), 0x100000, block}; // type + reserved, len, addr
    memcpy(b + 1, indirect, sizeof(indirect));
    *c = {0, 0x7f000003, 0x20};
    put<uint64_t>(0x250, first);
    print_avoid(0, first, first + 16 + a->len);
    print_avoid(1, second, second + 16 + b->len);
    print_avoid(2, block, block + 0x100000);
    print_avoid(3, third, third + 16 + c->len);
}

// One node at the given address; only linked when the loader cannot reach it (above 4 GiB).
void build_setup_data_node(uint64_t at)
{
    if (at < 0x100000000ull) {
        auto* node = reinterpret_cast<setup_data_node*>(uint32_t(at));
        *node = {0, 0x7f000010, 0x20};
        memset(node + 1, 0, 0x20);
    }
    put<uint64_t>(0x250, at);
    print_key("sdnode_at", at);
    print_key("sdnode_end", at + 0x30);
}

// The end of the image's run area: the load address aligned as the image aligns it, at least
// 16 MiB, plus init_size.
uint32_t run_area(uint32_t load, uint32_t& start)
{
    const uint32_t align = get<uint32_t>(boot_page, 0x230);
    start = (load + align - 1) & ~(align - 1);
    if (start < default_load)
        start = default_load;
    return start + get<uint32_t>(boot_page, 0x260);
}

void build_identity_tables()
{
    for (uint32_t i = 0; i < 4; ++i) {
        pdpt[i] = uint32_t(&pd[i][0]) | 0x3;
        for (uint32_t j = 0; j < 512; ++j)
            pd[i][j] = ((uint64_t(i) << 30) | (uint64_t(j) << 21)) | 0x83;
    }
    top4[0] = uint32_t(&pdpt[0]) | 0x3;
    top5[0] = uint32_t(&top4[0]) | 0x3;
}

} // namespace

extern "C" void loader_main(uint32_t magic, uint32_t info)
{
    print("TL loader\n");
    if (magic != multiboot_magic)
        stop("not started by a multiboot loader");
    const auto& mbi = *reinterpret_cast<const multiboot_info*>(info);
    const road r = parse_cmdline((mbi.flags & (1u << 2)) ? reinterpret_cast<const char*>(mbi.cmdline) : nullptr);
    const multiboot_module* image = find_module(mbi, "image", true);
    if (!image)
        stop("no image module");
    const auto* file = reinterpret_cast<const uint8_t*>(image->start);
    const uint32_t file_size = image->end - image->start;
    if (file_size < 0x5000 || get<uint32_t>(file, 0x202) != 0x53726448)
        stop("image has no setup header");

    memset(boot_page, 0, sizeof(boot_page));
    if (const multiboot_module* page = find_module(mbi, "page"))
        memcpy(boot_page, reinterpret_cast<void*>(page->start), page_size);
    if (r.copy_sector)
        memcpy(boot_page, file, 0x200);
    const uint32_t header_end = 0x202 + file[0x201];
    memcpy(boot_page + 0x1f1, file + 0x1f1, header_end - 0x1f1);
    const uint32_t ram_top = fill_e820(mbi);

    const uint32_t setup_sects = file[0x1f1] ? file[0x1f1] : 4;
    const uint32_t pm_offset = (setup_sects + 1) * 512;
    boot_page[0x210] = 0xff;            // type_of_loader: undefined loader
    boot_page[0x211] &= uint8_t(~0x80); // no setup heap: the 16-bit program does not run
    put<uint32_t>(0x214, r.load);
    put<uint32_t>(0x228, uint32_t(kernel_cmdline));
    if (const multiboot_module* initrd = find_module(mbi, "initrd")) {
        // Keep the initrd clear of everything the image is about to use: the top of low RAM.
        const uint32_t size = initrd->end - initrd->start;
        uint32_t at = (ram_top - size) & ~(page_size - 1);
        if (r.initrd_at_set) {
            uint32_t start = 0;
            const uint32_t end = run_area(r.load, start);
            at = r.initrd_at_end ? end - r.initrd_at : r.initrd_at;
            print_key("run_start", start);
            print_key("run_end", end);
            print_key("initrd_start", at);
            print_key("initrd_end", uint64_t(at) + size);
        }
        memmove(reinterpret_cast<void*>(at), reinterpret_cast<void*>(initrd->start), size);
        put<uint32_t>(0x218, at);
        put<uint32_t>(0x21c, size);
    }
    memmove(reinterpret_cast<void*>(r.load), file + pm_offset, file_size - pm_offset);
    build_identity_tables();
    if (r.low_pattern)
        write_low_pattern();
    if (r.setup_data)
        build_setup_data();
    if (r.sd_node_at_end) {
        uint32_t start = 0;
        const uint32_t end = run_area(r.load, start);
        print_key("run_start", start);
        print_key("run_end", end);
        build_setup_data_node(end - r.sd_node);
    } else if (r.sd_node) {
        build_setup_data_node(r.sd_node);
    }

    // The harness reads these lines to compare what the kernel is handed.
    print("TL entry=");
    print_hex(r.entry32 ? r.load : r.load + 0x200);
    print("\nTL page=");
    print_hex(uint32_t(boot_page));
    print(r.la57 ? "\nTL levels=5\n" : "\nTL levels=4\n");
    if (r.low_pattern)
        print("TL lowpattern=1\n");
    if (r.xd_disable)
        disable_execute_disable();
    if (r.entry32)
        enter32(r.load, uint32_t(boot_page));
    enter64(r.load + 0x200, uint32_t(boot_page), uint32_t(r.la57 ? top5 : top4), r.la57 ? la57_bit : 0);
}
