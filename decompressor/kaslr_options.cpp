// The command-line options that bound or reserve memory for the placement: mem=, memmap=,
// hugepagesz=1G with hugepages=, and "--" ending the options.
#include "decompressor/fatal.h"
#include "decompressor/kaslr.h"
#include "include/phys.h"
#include "lib/cmdline.h"
#include "lib/boot_heap.h"
#include "lib/string.h"

namespace {

// With the terminator the copy takes at most 2048 bytes; options beyond that are not seen.
constexpr uint64_t cmdline_copy_max = 2047;

// The limit only ever goes down, so among several options the smallest non-zero size wins.
void lower_limit(uint64_t size)
{
    if (size && size < placement.mem_limit)
        placement.mem_limit = size;
}

// One item of a memmap= list; a malformed item reserves nothing and the list goes on.
void parse_memmap_item(char* item)
{
    if (strncmp(item, "exactmap", 8) == 0)
        return;
    char* end;
    const uint64_t size = parse_size_suffix(item, &end);
    if (end == item)
        return;
    // The character after the size decides: 64M$0x10000000 avoids 64 MiB from 256 MiB up, 64M@...
    // changes nothing, and a bare 64M caps memory as mem= does. A start of 0 also counts as a cap.
    switch (*end) {
    case '#':
    case '$':
    case '!': {
        const uint64_t start = parse_size_suffix(end + 1, nullptr);
        if (start == 0) {
            lower_limit(size);
            return;
        }
        // Stays within entries 4 to 7 because parse_word and parse_memmap both check the count
        // before another item gets here.
        placement.avoid[memmap_first_avoid + placement.memmap_region_count] = {start, size};
        ++placement.memmap_region_count;
        return;
    }
    case '@':
        return;
    default:
        lower_limit(size);
        return;
    }
}

void parse_memmap(char* list)
{
    for (char* item = list; item;) {
        char* comma = strchr(item, ',');
        if (comma)
            *comma = '\0';
        parse_memmap_item(item);
        item = comma ? comma + 1 : nullptr;
        // Four regions in one list are fine; a fifth item of whatever kind sets the overflow flag,
        // which makes choose_physical give up rather than place the kernel over a region that was
        // not recorded.
        if (item && placement.memmap_region_count == memmap_region_max) {
            placement.memmap_overflow = true;
            return;
        }
    }
}

// Order matters: a count applies only while the last hugepagesz= was 1G. "hugepagesz=1G
// hugepages=2 hugepagesz=2M hugepages=512" therefore keeps 2 pages, as the 2M clears the flag
// before 512 is read.
void parse_hugepages(const char* param, const char* val)
{
    if (!val)
        return;
    if (strcmp(param, "hugepagesz") == 0) {
        if (parse_size_suffix(val, nullptr) != gb_page) {
            placement.gb_page_size_set = false;
            return;
        }
        if (placement.gb_page_size_set)
            boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
        placement.gb_page_size_set = true;
    } else if (strcmp(param, "hugepages") == 0 && placement.gb_page_size_set) {
        placement.gb_pages_to_keep = string_to_ull(val, nullptr, 0);
    }
}

// mem=0 sets no limit; the words after it are still read, so later memmap= reservations hold.
void parse_mem(const char* val)
{
    if (!val || strcmp(val, "nopentium") == 0)
        return;
    const uint64_t limit = parse_size_suffix(val, nullptr);
    if (limit && limit < placement.mem_limit)
        placement.mem_limit = limit;
}

void parse_word(char* param, char* val)
{
    if (strcmp(param, "memmap") == 0) {
        if (val && placement.memmap_region_count == memmap_region_max)
            placement.memmap_overflow = true;
        else if (val)
            parse_memmap(val);
    } else if (strstr(param, "hugepages")) {
        // The substring test also lets through longer names that contain "hugepages";
        // parse_hugepages compares the whole name and ignores those.
        parse_hugepages(param, val);
    } else if (strcmp(param, "mem") == 0) {
        parse_mem(val);
    }
}

} // namespace

void kaslr_parse_memory_options(uint64_t cmdline)
{
    const char* line = static_cast<const char*>(phys_to_virt(cmdline));
    const uint64_t len = strnlen(line, cmdline_copy_max);
    // Parsing works on a copy because parse_memmap writes terminators over the commas. Only
    // numbers are kept from it, so it can be freed at the end.
    char* copy = static_cast<char*>(boot_heap_alloc(static_cast<int32_t>(len + 1)));
    if (!copy)
        boot_fatal("Failed to allocate space for tmp_cmdline");
    memcpy(copy, line, len);
    copy[len] = '\0';
    for (char* p = skip_blank_chars(copy); *p;) {
        char* param;
        char* val;
        p = split_next_param(p, &param, &val);
        if (!val && strcmp(param, "--") == 0)
            break;
        parse_word(param, val);
    }
    boot_heap_free(copy);
}
