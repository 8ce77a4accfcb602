// The relocation stage of the unpack: the three lists at the end of the decompressed image are
// walked backwards (32-bit, inverse 32-bit, 64-bit), each field checked against the kernel's bounds
// just before it is changed.
#include "decompressor/unpack.h"

namespace {

// Entries are the low 32 bits of the field's link-time virtual address (0xffffffff81000000 based);
// sign-extended plus this, they are the field's offset in the buffer (modulo 2^64).
constexpr uint64_t ENTRY_TO_OFFSET = 0x7f000000;

enum class list_kind { add32, sub32, add64 };

int32_t read_word(const uint8_t* p)
{
    int32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

const char* outside_message(list_kind kind)
{
    if (kind == list_kind::add32)
        return "32-bit relocation outside of kernel!\n";
    if (kind == list_kind::sub32)
        return "inverse 32-bit relocation outside of kernel!\n";
    return "64-bit relocation outside of kernel!\n";
}

// Applies one list ending at `cursor` (its last word); returns the word before its terminating 0,
// or null after reporting a word or a field outside the kernel (`end` null: length unknown).
const uint8_t* apply_list(const uint8_t* cursor, uint8_t* output, const uint8_t* end, uint64_t bss_offset, int64_t d,
                          list_kind kind, decompress_error_callback error)
{
    const uintptr_t low = reinterpret_cast<uintptr_t>(output);
    for (;; cursor -= 4) {
        if (end && (cursor < output || cursor + 4 > end)) {
            error("Relocation lists run past the decompressed kernel");
            return nullptr;
        }
        const int32_t entry = read_word(cursor);
        if (entry == 0)
            return cursor - 4;
        uintptr_t field = low + uintptr_t(uint64_t(int64_t(entry)) + ENTRY_TO_OFFSET);
        if (field < low || field > low + bss_offset) {
            error(outside_message(kind));
            return nullptr;
        }
        uint8_t* p = reinterpret_cast<uint8_t*>(field);
        if (kind == list_kind::add64) {
            uint64_t v;
            __builtin_memcpy(&v, p, sizeof v);
            v += uint64_t(d);
            __builtin_memcpy(p, &v, sizeof v);
        } else {
            uint32_t v;
            __builtin_memcpy(&v, p, sizeof v);
            v = kind == list_kind::add32 ? v + uint32_t(d) : v - uint32_t(d);
            __builtin_memcpy(p, &v, sizeof v);
        }
    }
}

} // namespace

bool apply_relocations(uint8_t* output, uint64_t image_length, uint64_t bss_offset, int64_t displacement,
                       decompress_error_callback error)
{
    if (!displacement)
        return true;
    const uint8_t* end = image_length ? output + image_length : nullptr;
    const uint8_t* cursor = output + image_length - 4;
    const list_kind order[] = {list_kind::add32, list_kind::sub32, list_kind::add64};
    for (list_kind kind : order) {
        cursor = apply_list(cursor, output, end, bss_offset, displacement, kind, error);
        if (!cursor)
            return false;
    }
    return true;
}
