// libFuzzer target of the instruction decoder. The first input byte picks the mode, the second
// the buffer length (signed); the rest are the instruction bytes, placed at the end of a page
// followed by an unmapped guard page so any read past the buffer faults.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coco/insn/insn.h"

namespace {

uint8_t* page_end()
{
    static uint8_t* end = [] {
        long page = sysconf(_SC_PAGESIZE);
        void* m = mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            abort();
        auto* base = static_cast<uint8_t*>(m);
        if (munmap(base + page, size_t(page)) != 0)
            abort();
        insn_attr_tables_fill();
        return base + page;
    }();
    return end;
}

void require(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

int parts(const insn& in)
{
    return in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes + in.vex_prefix.nbytes +
           in.opcode.nbytes + in.modrm.nbytes + in.sib.nbytes + in.displacement.nbytes + in.immediate1.nbytes +
           in.immediate2.nbytes;
}

// Runs one stage on a fresh record: on success that stage and every earlier one are done.
void check_stage(int stage, const uint8_t* bytes, int buf_len, bool x86_64)
{
    using stage_fn = int (*)(insn*);
    static const stage_fn stages[] = {x86_decode_prefixes,     x86_decode_opcode,     x86_decode_modrm, x86_decode_sib,
                                      x86_decode_displacement, x86_decode_immediates, x86_decode_length};
    insn in;
    x86_decoder_reset(&in, bytes, buf_len, x86_64);
    int ret = stages[stage](&in);
    require(ret == 0 || ret == -INSN_ENODATA || ret == -INSN_EINVAL, "stage result is 0, -61 or -22");
    if (ret == -INSN_EINVAL)
        require(in.attr == 0, "-22 from a stage leaves no attribute");
    if (ret != 0)
        return;
    const uint8_t got[] = {in.prefixes.got,     in.opcode.got,     in.modrm.got,           in.sib.got,
                           in.displacement.got, in.immediate1.got, uint8_t(in.length != 0)};
    for (int i = 0; i <= stage; i++)
        require(got[i] == 1, "a stage runs the earlier ones");
    require(stage == 6 || !in.length, "no length before the length stage");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    insn_mode mode = insn_mode(data[0] % 4); // 3 is one of the values that decode 32-bit code
    int want = int8_t(data[1]);
    size_t n = size - 2 > 64 ? 64 : size - 2;
    uint8_t* bytes = page_end() - n;
    memcpy(bytes, data + 2, n);
    int buf_len = want > int(n) ? int(n) : want;

    check_stage((data[0] >> 2) % 7, bytes, buf_len, mode == INSN_MODE_64 || mode == INSN_MODE_KERN);

    insn in;
    int ret = x86_decode_instruction(&in, bytes, buf_len, mode);
    require(ret == 0 || ret == -INSN_ENODATA || ret == -INSN_EINVAL, "result is 0, -61 or -22");
    if (ret == -INSN_EINVAL)
        require(in.attr == 0, "-22 leaves no attribute");
    if (ret != 0)
        return 0;
    require(in.length == parts(in), "the length is the sum of the parts");
    require(in.length <= MAX_INSN_SIZE && in.length <= buf_len, "the length fits the buffer and 15 bytes");
    require(in.prefixes.got && in.rex_prefix.got && in.vex_prefix.got && in.opcode.got && in.modrm.got && in.sib.got &&
                in.displacement.got && in.immediate1.got && in.immediate2.got,
            "every stage's got flag is set");
    require(in.opnd_bytes == 2 || in.opnd_bytes == 4 || in.opnd_bytes == 8, "operand size 2, 4 or 8");
    require(in.addr_bytes == 2 || in.addr_bytes == 4 || in.addr_bytes == 8, "address size 2, 4 or 8");
    require(in.x86_64 == (mode == INSN_MODE_64 || mode == INSN_MODE_KERN), "mode");

    // Exactly the instruction's bytes decode to the same length (unless a cut signature of the
    // forced-emulation prefix changes what the bytes are).
    insn again;
    const uint8_t* start = page_end() - in.length;
    memmove(const_cast<uint8_t*>(start), bytes, in.length);
    if (!in.emulate_prefix_size) {
        int r = x86_decode_instruction(&again, start, in.length, mode);
        require(r == 0 && again.length == in.length && again.attr == in.attr, "the same bytes decode the same");
    }
    return 0;
}
