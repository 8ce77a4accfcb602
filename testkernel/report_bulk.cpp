// The big variants carry tens of MiB of extra data in a loaded segment; the kernel checks that it
// arrived intact (all zero, or the generator's stream).
#include "testkernel/bulk_stream.h"
#include "testkernel/tk.h"
#include "testkernel/tk_bulk_code.h"

namespace {

// Checks the mixed stream in place: literals against the generator, copies against earlier data.
struct mixed_checker {
    const uint8_t* data;
    bool ok = true;
    bool literal(uint64_t pos, uint8_t b) { return ok = data[pos] == b; }
    bool copy(uint64_t pos, uint64_t from) { return ok = data[pos] == data[from]; }
};

// The code variant: the mixed stream split into periods behind their relocated fields. Stream
// position pos lies at mem(pos); each period's fields must name tk_bulk_start where it runs now and
// the absolute 0x100000 as seen from the field's own place.
struct code_checker {
    const uint8_t* data;
    bool ok = true;
    static uint64_t mem(uint64_t pos)
    {
        return pos / TK_CODE_STREAM_BYTES * TK_CODE_PERIOD + TK_CODE_FIELD_BYTES + pos % TK_CODE_STREAM_BYTES;
    }
    bool literal(uint64_t pos, uint8_t b) { return ok = data[mem(pos)] == b; }
    bool copy(uint64_t pos, uint64_t from) { return ok = data[mem(pos)] == data[mem(from)]; }
};

bool code_fields_ok(const uint8_t* data, uint64_t periods)
{
    const uint64_t target = reinterpret_cast<uint64_t>(tk_bulk_start);
    for (uint64_t i = 0; i < periods; i++) {
        const uint8_t* p = data + i * TK_CODE_PERIOD;
        const uint64_t place = reinterpret_cast<uint64_t>(p + 12);
        if (*reinterpret_cast<const uint64_t*>(p) != target ||
            *reinterpret_cast<const uint32_t*>(p + 8) != uint32_t(target) ||
            *reinterpret_cast<const uint32_t*>(p + 12) != uint32_t(TK_FIXED_TARGET - place))
            return false;
    }
    return true;
}

} // namespace

void tk_report_bulk()
{
    uint64_t size = uint64_t(tk_bulk_end - tk_bulk_start);
    const char* kind = tk_bulk_kind == TK_BULK_ZERO     ? "zero"
                       : tk_bulk_kind == TK_BULK_RANDOM ? "random"
                       : tk_bulk_kind == TK_BULK_MIXED  ? "mixed"
                       : tk_bulk_kind == TK_BULK_BSS    ? "bss"
                       : tk_bulk_kind == TK_BULK_CODE   ? "code"
                                                        : "none";
    tk_key_str("bulk", kind);
    tk_key_hex("bulk_size", size);
    if (tk_bulk_kind == TK_BULK_NONE)
        return;
    bool ok = true;
    if (tk_bulk_kind == TK_BULK_MIXED) {
        mixed_checker check{tk_bulk_start};
        tk_bulk_mixed(size, check);
        ok = check.ok;
    } else if (tk_bulk_kind == TK_BULK_CODE) {
        const uint64_t periods = size / TK_CODE_PERIOD;
        code_checker check{tk_bulk_start};
        tk_bulk_mixed(periods * TK_CODE_STREAM_BYTES, check);
        ok = check.ok && code_fields_ok(tk_bulk_start, periods);
    } else {
        uint64_t state = TK_BULK_SEED;
        for (uint64_t off = 0; off + 8 <= size && ok; off += 8) {
            uint64_t expect = tk_bulk_kind == TK_BULK_RANDOM ? tk_xorshift(state) : 0;
            ok = *reinterpret_cast<const uint64_t*>(tk_bulk_start + off) == expect;
        }
    }
    tk_key_str("bulk_check", ok ? "ok" : "bad");
    tk_check(ok, "bulk_data");
}

// The test loader's `lowpattern` fills [0x9c000, 0x9f000) with address ^ 0x5a5aa5a5: a paging-level
// switch that borrows this memory must give it back intact. Roads that never write the pattern find
// none of its words there, which is "absent", not a fault; "bad" means a pattern was written and damaged.
void tk_report_low_pattern()
{
    uint64_t matching = 0, words = 0;
    for (uint64_t a = 0x9c000; a < 0x9f000; a += 4, words++)
        matching += *reinterpret_cast<const volatile uint32_t*>(a) == (uint32_t(a) ^ 0x5a5aa5a5u);
    tk_key_str("low_pattern", matching == words ? "ok" : matching == 0 ? "absent" : "bad");
}
