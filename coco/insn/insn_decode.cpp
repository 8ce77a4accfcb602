// The decoder stages after the prefixes: opcode, ModRM, SIB, displacement, immediates, length.
#include "coco/insn/insn_read.h"

namespace {

int reject(insn* in)
{
    in->attr = 0;
    return -INSN_EINVAL;
}

// A VEX or EVEX opcode: one opcode byte, looked up by map and pp.
int vex_opcode(insn* in)
{
    const insn_field& v = in->vex_prefix;
    insn_byte_t op = in->opcode.bytes[0];
    uint8_t map = 1, pp = v.bytes[1] & 3, w = 0;
    if (v.nbytes == 3) {
        map = v.bytes[1] & 0x1f;
        pp = v.bytes[2] & 3;
    } else if (v.nbytes == 4) {
        map = v.bytes[1] & 7;
        pp = v.bytes[2] & 3;
    }
    if (v.nbytes > 2)
        w = v.bytes[2] >> 7;
    in->attr = opcode_attr_vex_map(op, map, pp);
    if ((in->attr & INAT_EVEX_SCALABLE) && pp == 1 && w == 0)
        in->opnd_bytes = 2;
    if ((in->attr & INAT_EVEXONLY) && v.nbytes != 4)
        return reject(in);
    if (!(in->attr & INAT_VEXOK) && inat_group_id(in->attr) == 0)
        return reject(in);
    return 0;
}

// REX2 selects the one-byte map or, with bit 7 of its payload, the 0F map; no escapes follow.
insn_attr_t rex2_opcode_attr(const insn* in, insn_byte_t op)
{
    if (!(in->rex_prefix.bytes[1] & 0x80))
        return opcode_attr_primary(op);
    const insn_attr_t* table = escape_attr_tables[1][0];
    if (!table)
        return 0;
    insn_attr_t attr = table[op];
    int cls = insn_last_prefix_class(in);
    if ((attr & INAT_VARIANT) && cls != 0) {
        table = escape_attr_tables[1][cls];
        attr = table ? table[op] : 0;
    }
    return attr;
}

} // namespace

int x86_decode_opcode(insn* in)
{
    if (in->opcode.got)
        return 0;
    int err = x86_decode_prefixes(in);
    if (err)
        return err;
    insn_field& op = in->opcode;
    if (!insn_has_bytes(in, 0, 1))
        return -INSN_ENODATA;
    op.bytes[0] = *in->next_byte++;
    op.nbytes = 1;
    if (in->vex_prefix.nbytes) {
        err = vex_opcode(in);
        if (err)
            return err;
    } else if (in->rex_prefix.nbytes == 2) {
        in->attr = rex2_opcode_attr(in, op.bytes[0]);
    } else {
        in->attr = opcode_attr_primary(op.bytes[0]);
        while (inat_escape_id(in->attr) && op.nbytes < 3) {
            if (!insn_has_bytes(in, 0, 1))
                return -INSN_ENODATA;
            insn_byte_t b = *in->next_byte++;
            op.bytes[op.nbytes++] = b;
            in->attr = opcode_attr_escape(b, insn_last_prefix_class(in), in->attr);
        }
        if (in->attr & (INAT_VEXONLY | INAT_EVEXONLY))
            return reject(in);
    }
    op.got = 1;
    return 0;
}

int x86_decode_modrm(insn* in)
{
    if (in->modrm.got)
        return 0;
    int err = x86_decode_opcode(in);
    if (err)
        return err;
    if (in->attr & INAT_MODRM) {
        if (!insn_take(in, &in->modrm, 1, false))
            return -INSN_ENODATA;
        if (inat_group_id(in->attr)) {
            in->attr = opcode_attr_group(in->modrm.bytes[0], insn_last_prefix_class(in), in->attr);
            if (in->vex_prefix.nbytes && !(in->attr & INAT_VEXOK))
                return reject(in);
        }
    }
    if (in->x86_64 && (in->attr & INAT_FORCE64))
        in->opnd_bytes = 8;
    in->modrm.got = 1;
    return 0;
}

bool x86_decoded_is_rip_relative(insn* in)
{
    if (!in->x86_64 || x86_decode_modrm(in) != 0 || !in->modrm.nbytes)
        return false;
    return (in->modrm.bytes[0] & 0xc7) == 0x05;
}

int x86_decode_sib(insn* in)
{
    if (in->sib.got)
        return 0;
    int err = x86_decode_modrm(in);
    if (err)
        return err;
    insn_byte_t m = in->modrm.bytes[0];
    if (in->modrm.nbytes && in->addr_bytes != 2 && (m >> 6) != 3 && (m & 7) == 4) {
        if (!insn_take(in, &in->sib, 1, false))
            return -INSN_ENODATA;
    }
    in->sib.got = 1;
    return 0;
}

int x86_decode_displacement(insn* in)
{
    if (in->displacement.got)
        return 0;
    int err = x86_decode_sib(in);
    if (err)
        return err;
    insn_byte_t m = in->modrm.bytes[0];
    int mod = m >> 6, rm = m & 7, n = 0;
    if (in->modrm.nbytes && mod != 3) {
        if (mod == 1) {
            n = 1;
        } else if (in->addr_bytes == 2) {
            if (mod == 2 || (mod == 0 && rm == 6))
                n = 2;
        } else if (mod == 2 || (mod == 0 && rm == 5) || (in->sib.nbytes && (in->sib.bytes[0] & 7) == 5)) {
            n = 4;
        }
    }
    if (n && !insn_take(in, &in->displacement, n))
        return -INSN_ENODATA;
    in->displacement.got = 1;
    return 0;
}
