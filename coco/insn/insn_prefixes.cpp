// Decoder set-up and the prefix stage: forced-emulation prefix, legacy prefixes, REX/REX2 and
// VEX/EVEX.
#include "coco/insn/insn_read.h"

namespace {

constexpr insn_byte_t emulate_signatures[2][5] = {
    {0x0f, 0x0b, 0x78, 0x65, 0x6e}, // ud2; "xen"
    {0x0f, 0x0b, 0x6b, 0x76, 0x6d}, // ud2; "kvm"
};

bool matches_signature(const insn* in, const insn_byte_t (&sig)[5])
{
    for (int i = 0; i < 5; i++) {
        if (!insn_has_bytes(in, i, 1) || insn_peek_at(in, i) != sig[i])
            return false;
    }
    return true;
}

void take_emulate_prefix(insn* in)
{
    for (const auto& sig : emulate_signatures) {
        if (matches_signature(in, sig)) {
            in->emulate_prefix_size = 5;
            in->next_byte += 5;
            return;
        }
    }
}

bool is_rex(const insn* in, insn_byte_t b)
{
    return in->x86_64 && inat_prefix_class(opcode_attr_primary(b)) == INAT_PFX_REX;
}

// The processor ignores a REX byte that another legacy prefix or REX byte follows: it is counted
// with the legacy prefixes and has no effect; only a REX directly before the opcode counts.
bool is_ignored_rex(const insn* in, insn_byte_t b)
{
    if (!is_rex(in, b) || !insn_has_bytes(in, 1, 1))
        return false;
    const insn_byte_t next = insn_peek_at(in, 1);
    return inat_is_legacy_prefix(opcode_attr_primary(next)) || is_rex(in, next);
}

// Legacy prefixes; at most four distinct ones are stored, a fifth ends the scan unconsumed.
int take_legacy_prefixes(insn* in)
{
    insn_field& p = in->prefixes;
    int stored = 0;
    insn_byte_t last = 0;
    if (!insn_has_bytes(in, 0, 1))
        return -INSN_ENODATA;
    insn_byte_t b = insn_peek_at(in, 0);
    for (;; b = insn_peek_at(in, 0)) {
        if (is_ignored_rex(in, b)) {
            p.nbytes++;
            in->next_byte++;
            continue;
        }
        if (!inat_is_legacy_prefix(opcode_attr_primary(b)))
            break;
        bool seen = false;
        for (int i = 0; i < stored; i++)
            seen = seen || p.bytes[i] == b;
        if (!seen) {
            if (stored == 4)
                break;
            p.bytes[stored++] = b;
            uint32_t cls = inat_prefix_class(opcode_attr_primary(b));
            if (cls == INAT_PFX_ADDRSZ)
                in->addr_bytes ^= in->x86_64 ? 12 : 6;
            if (cls == INAT_PFX_OPNDSZ)
                in->opnd_bytes ^= 6;
        }
        p.nbytes++;
        in->next_byte++;
        last = b;
        if (!insn_has_bytes(in, 0, 1))
            return -INSN_ENODATA;
    }
    // bytes[3] always holds the last prefix byte; the one it displaces takes that byte's place.
    if (last && p.bytes[3] != last) {
        if (p.bytes[3]) {
            for (int i = 0; i < 3; i++) {
                if (p.bytes[i] == last)
                    p.bytes[i] = p.bytes[3];
            }
        }
        p.bytes[3] = last;
    }
    return 0;
}

// REX or REX2 in 64-bit mode; *rex2 tells the caller to look for no VEX prefix.
int take_rex(insn* in, bool* rex2)
{
    if (!insn_has_bytes(in, 0, 1))
        return -INSN_ENODATA;
    insn_byte_t b = insn_peek_at(in, 0);
    uint32_t cls = inat_prefix_class(opcode_attr_primary(b));
    if (cls == INAT_PFX_REX) {
        in->rex_prefix.bytes[0] = b;
        in->rex_prefix.nbytes = 1;
        in->next_byte++;
        if (b & 8)
            in->opnd_bytes = 8;
    } else if (cls == INAT_PFX_REX2) {
        if (!insn_has_bytes(in, 0, 2))
            return -INSN_ENODATA;
        insn_byte_t payload = insn_peek_at(in, 1);
        in->rex_prefix.bytes[0] = b;
        in->rex_prefix.bytes[1] = payload;
        in->rex_prefix.nbytes = 2;
        in->next_byte += 2;
        if (payload & 8)
            in->opnd_bytes = 8;
        *rex2 = true;
    }
    return 0;
}

int take_vex(insn* in)
{
    if (!insn_has_bytes(in, 0, 1))
        return -INSN_ENODATA;
    insn_byte_t b = insn_peek_at(in, 0);
    uint32_t cls = inat_prefix_class(opcode_attr_primary(b));
    if (cls != INAT_PFX_VEX2 && cls != INAT_PFX_VEX3 && cls != INAT_PFX_EVEX)
        return 0;
    if (!insn_has_bytes(in, 0, 2))
        return -INSN_ENODATA;
    insn_byte_t second = insn_peek_at(in, 1);
    // Outside 64-bit mode these bytes are LDS, LES or BOUND unless ModRM.mod would be 3.
    if (!in->x86_64 && (second & 0xc0) != 0xc0)
        return 0;
    insn_field& v = in->vex_prefix;
    v.bytes[0] = b;
    v.bytes[1] = second;
    if (cls == INAT_PFX_VEX2) {
        v.bytes[2] = second & 0x7f;
        v.nbytes = 2;
        in->next_byte += 2;
        return 0;
    }
    int n = cls == INAT_PFX_EVEX ? 4 : 3;
    if (!insn_has_bytes(in, 0, n))
        return -INSN_ENODATA;
    v.bytes[2] = insn_peek_at(in, 2);
    if (n == 4)
        v.bytes[3] = insn_peek_at(in, 3);
    v.nbytes = uint8_t(n);
    in->next_byte += n;
    if (in->x86_64 && (v.bytes[2] & 0x80))
        in->opnd_bytes = 8;
    return 0;
}

} // namespace

void x86_decoder_reset(insn* in, const void* bytes, int buf_len, int x86_64)
{
    if (buf_len > MAX_INSN_SIZE)
        buf_len = MAX_INSN_SIZE;
    *in = insn{};
    in->kaddr = static_cast<const insn_byte_t*>(bytes);
    in->next_byte = in->kaddr;
    // Integer arithmetic: a negative length puts end_kaddr before kaddr, so every read fails.
    in->end_kaddr = reinterpret_cast<const insn_byte_t*>(uintptr_t(bytes) + uintptr_t(intptr_t(buf_len)));
    in->x86_64 = x86_64 ? 1 : 0;
    in->opnd_bytes = 4;
    in->addr_bytes = x86_64 ? 8 : 4;
}

int x86_decode_instruction(insn* in, const void* bytes, int buf_len, insn_mode mode)
{
    x86_decoder_reset(in, bytes, buf_len, mode == INSN_MODE_64 || mode == INSN_MODE_KERN);
    int err = x86_decode_length(in);
    if (err)
        return err;
    if (!in->opcode.got || !in->modrm.got || !in->sib.got || !in->displacement.got || !in->immediate1.got) {
        in->attr = 0;
        return -INSN_EINVAL;
    }
    return 0;
}

int x86_decode_prefixes(insn* in)
{
    if (in->prefixes.got)
        return 0;
    take_emulate_prefix(in);
    int err = take_legacy_prefixes(in);
    if (err)
        return err;
    bool rex2 = false;
    if (in->x86_64) {
        err = take_rex(in, &rex2);
        if (err)
            return err;
    }
    if (!rex2) {
        err = take_vex(in);
        if (err)
            return err;
    }
    in->prefixes.got = 1;
    in->rex_prefix.got = 1;
    in->vex_prefix.got = 1;
    return 0;
}
