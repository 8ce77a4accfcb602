// The immediate stage (immediates and memory offsets) and the length stage.
#include "coco/insn/insn_read.h"

namespace {

// An 8-byte value: the low half into the first field, the high half into the second.
bool take_split(insn* in) { return insn_take(in, &in->immediate1, 4) && insn_take(in, &in->immediate2, 4); }

int take_moffset(insn* in)
{
    switch (in->addr_bytes) {
    case 2:
        return insn_take(in, &in->moffset1, 2) ? 0 : -INSN_ENODATA;
    case 4:
        return insn_take(in, &in->moffset1, 4) ? 0 : -INSN_ENODATA;
    case 8:
        return take_split(in) ? 0 : -INSN_ENODATA;
    default:
        return -INSN_ENODATA;
    }
}

// Width in bytes of an immediate whose size follows the operand size; 0 when it has no encoding.
int sized_width(uint32_t kind, int opnd)
{
    if (opnd == 2)
        return 2;
    if (opnd == 4)
        return 4;
    if (opnd == 8)
        return kind == INAT_IMM_VWORD ? 8 : kind == INAT_IMM_VWORD32 ? 4 : 0;
    return 0;
}

int take_immediate(insn* in)
{
    uint32_t kind = inat_immediate_kind(in->attr);
    int width = 0;
    switch (kind) {
    case INAT_IMM_NONE:
        return 0;
    case INAT_IMM_BYTE:
        width = 1;
        break;
    case INAT_IMM_WORD:
        width = 2;
        break;
    case INAT_IMM_DWORD:
        width = 4;
        break;
    case INAT_IMM_QWORD:
        width = 8;
        break;
    case INAT_IMM_PTR:
        width = in->opnd_bytes == 2 || in->opnd_bytes == 4 ? in->opnd_bytes : 0;
        if (!width)
            return -INSN_ENODATA;
        if (!insn_take(in, &in->immediate1, width))
            return -INSN_ENODATA;
        return insn_take(in, &in->immediate2, 2, false) ? 0 : -INSN_ENODATA;
    default:
        width = sized_width(kind, in->opnd_bytes);
        break;
    }
    if (width == 0)
        return -INSN_ENODATA;
    if (width == 8)
        return take_split(in) ? 0 : -INSN_ENODATA;
    return insn_take(in, &in->immediate1, width) ? 0 : -INSN_ENODATA;
}

} // namespace

int x86_decode_immediates(insn* in)
{
    if (in->immediate1.got)
        return 0;
    int err = x86_decode_displacement(in);
    if (err)
        return err;
    if (in->attr & INAT_MOFFSET) {
        err = take_moffset(in);
    } else {
        err = take_immediate(in);
        if (!err && (in->attr & INAT_SCNDIMM) && !insn_take(in, &in->immediate2, 1))
            err = -INSN_ENODATA;
    }
    if (err)
        return err;
    in->immediate1.got = 1;
    in->immediate2.got = 1;
    return 0;
}

int x86_decode_length(insn* in)
{
    if (in->length)
        return 0;
    int err = x86_decode_immediates(in);
    if (err)
        return err;
    in->length = uint8_t(in->next_byte - in->kaddr);
    return 0;
}
