// Bounded reads at next_byte, shared by the decoder stages. A read of n bytes is allowed only
// when next_byte + n <= end_kaddr; end_kaddr may lie before kaddr (a negative buffer length).
#pragma once

#include "coco/insn/insn.h"

inline bool insn_has_bytes(const insn* in, int offset, int n)
{
    intptr_t left = intptr_t(in->end_kaddr) - intptr_t(in->next_byte);
    return left >= intptr_t(offset) + n;
}

// The byte at next_byte + offset; the caller checked insn_has_bytes.
inline insn_byte_t insn_peek_at(const insn* in, int offset) { return in->next_byte[offset]; }

// Consumes n (1, 2 or 4) little-endian bytes into field's value; 1 and 2 bytes sign-extended.
// Returns false, consuming nothing, when they lie beyond the bound.
inline bool insn_take(insn* in, insn_field* field, int n, bool sign_extend = true)
{
    if (!insn_has_bytes(in, 0, n))
        return false;
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | in->next_byte[i];
    if (sign_extend && n == 1)
        v = uint32_t(int32_t(int8_t(v)));
    if (sign_extend && n == 2)
        v = uint32_t(int32_t(int16_t(v)));
    field->value = insn_value_t(v);
    field->nbytes = uint8_t(n);
    in->next_byte += n;
    return true;
}

// The last-prefix class: VEX/EVEX pp, else the class of the last legacy prefix when it is
// 66, F3 or F2, else 0.
inline int insn_last_prefix_class(const insn* in)
{
    if (in->vex_prefix.nbytes == 2)
        return in->vex_prefix.bytes[1] & 3;
    if (in->vex_prefix.nbytes > 2)
        return in->vex_prefix.bytes[2] & 3;
    if (in->prefixes.bytes[3])
        return opcode_attr_last_prefix_class(in->prefixes.bytes[3]);
    return 0;
}
