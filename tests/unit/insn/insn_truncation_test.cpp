// Every instruction decoded with each shorter buffer gives -61, with every longer buffer the same
// record.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/insn/insn_corpus.h"
#include "tests/unit/insn/insn_oracle.h"

namespace {

// Equal values are not enough: two fields also differ when got or nbytes differs.
bool same_field(const insn_field& a, const insn_field& b)
{
    return a.value == b.value && a.got == b.got && a.nbytes == b.nbytes;
}

// next_byte is compared by address, so both records must have been decoded from the same buffer;
// check() passes b both times.
bool same_record(const insn& a, const insn& b)
{
    return same_field(a.prefixes, b.prefixes) && same_field(a.rex_prefix, b.rex_prefix) &&
           same_field(a.vex_prefix, b.vex_prefix) && same_field(a.opcode, b.opcode) && same_field(a.modrm, b.modrm) &&
           same_field(a.sib, b.sib) && same_field(a.displacement, b.displacement) &&
           same_field(a.immediate1, b.immediate1) && same_field(a.immediate2, b.immediate2) &&
           a.emulate_prefix_size == b.emulate_prefix_size && a.attr == b.attr && a.opnd_bytes == b.opnd_bytes &&
           a.addr_bytes == b.addr_bytes && a.length == b.length && a.x86_64 == b.x86_64 && a.kaddr == b.kaddr &&
           a.next_byte == b.next_byte;
}

// One instance serves both modes and both sweeps, so the counters are totals for the run and first
// keeps the earliest failure.
struct truncation {
    uint64_t instructions = 0, decodes = 0, forced_emulation = 0, failures = 0;
    std::string first;

    // b needs 15 readable bytes, because the reference decode is given all 15.
    void check(const uint8_t* b, bool x86_64)
    {
        insn_mode mode = x86_64 ? INSN_MODE_64 : INSN_MODE_32;
        insn full;
        // Bytes that fail even with the full 15 have no reference record and are left out of the
        // counts.
        if (x86_decode_instruction(&full, b, 15, mode) != 0)
            return;
        // A cut forced-emulation signature is no signature: the bytes then decode as UD2.
        if (full.emulate_prefix_size) {
            forced_emulation++;
            return;
        }
        instructions++;
        // For a 3-byte instruction, lengths 0 to 2 must give -INSN_ENODATA, and 3 to 15 must give
        // 0 and a record equal to full.
        for (int len = 0; len <= 15; len++) {
            insn in;
            int ret = x86_decode_instruction(&in, b, len, mode);
            decodes++;
            bool ok = len < full.length ? ret == -INSN_ENODATA : ret == 0 && same_record(in, full);
            // The increment runs on each failure, but the text is stored only while the old count
            // is zero.
            if (!ok && failures++ == 0)
                first = insn_oracle::hex(b, full.length) + " with " + std::to_string(len) +
                        " bytes: " + std::to_string(ret);
        }
    }
};

TEST(InsnTruncation, ShorterBuffersFailLongerOnesAgree)
{
    insn_attr_tables_fill();
    truncation t;
    for (bool x86_64 : {true, false}) {
        insn_corpus::sweep_legacy(x86_64, [&](const uint8_t* b, int) { t.check(b, x86_64); });
        insn_corpus::sweep_vex(x86_64, [&](const uint8_t* b, int) { t.check(b, x86_64); });
    }
    // The zeros pad the array to the 15 bytes check() decodes.
    const uint8_t emulated[] = {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2, 0, 0, 0, 0, 0, 0, 0, 0};
    t.check(emulated, true);
    printf("truncation sweep: %llu instructions, %llu decodes; skipped (forced-emulation prefix): %llu\n",
           (unsigned long long)t.instructions, (unsigned long long)t.decodes, (unsigned long long)t.forced_emulation);
    EXPECT_EQ(t.failures, 0u) << t.first;
}

} // namespace
