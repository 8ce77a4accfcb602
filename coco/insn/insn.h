// The instruction record of the table-driven x86 decoder and its entry points. The #VC handler
// decodes the instruction that trapped to learn its length and the operands it must emulate.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coco/insn/insn_attr.h"

using insn_byte_t = uint8_t;
using insn_value_t = int32_t;

// One decoded part. Multi-byte parts are little-endian; 1- and 2-byte displacements and
// immediates are sign-extended into value.
struct insn_field {
    union {
        insn_value_t value;
        insn_byte_t bytes[4];
    };
    uint8_t got;    // the stage that owns this part has run
    uint8_t nbytes; // instruction bytes taken (prefixes: prefix bytes seen, repeats included)
};
static_assert(sizeof(insn_field) == 8);
static_assert(offsetof(insn_field, got) == 4 && offsetof(insn_field, nbytes) == 5);

struct insn {
    insn_field prefixes; // bytes[0..2] distinct legacy prefixes, bytes[3] the last prefix byte
    insn_field rex_prefix;
    insn_field vex_prefix;
    insn_field opcode;
    insn_field modrm;
    insn_field sib;
    insn_field displacement;
    union {
        insn_field immediate;
        insn_field immediate1;
        insn_field moffset1;
    };
    union {
        insn_field immediate2;
        insn_field moffset2;
    };
    int emulate_prefix_size; // 5 after a forced-emulation prefix
    insn_attr_t attr;
    uint8_t opnd_bytes;
    uint8_t addr_bytes;
    uint8_t length;
    uint8_t x86_64;
    const insn_byte_t* kaddr;
    const insn_byte_t* end_kaddr;
    const insn_byte_t* next_byte;
};
static_assert(offsetof(insn, immediate1) == 56 && offsetof(insn, immediate2) == 64);
static_assert(offsetof(insn, emulate_prefix_size) == 72 && offsetof(insn, attr) == 76);
static_assert(offsetof(insn, opnd_bytes) == 80 && offsetof(insn, x86_64) == 83);
static_assert(offsetof(insn, kaddr) == 88 && offsetof(insn, next_byte) == 104);
static_assert(sizeof(insn) == 112);

enum insn_mode : int {
    INSN_MODE_32 = 0,
    INSN_MODE_64 = 1,
    INSN_MODE_KERN = 2, // decodes 64-bit code, as INSN_MODE_64
};

constexpr int MAX_INSN_SIZE = 15;
constexpr int INSN_ENODATA = 61; // a needed byte lies beyond the buffer, or a size has no encoding
constexpr int INSN_EINVAL = 22;  // the attribute tables reject the instruction

// The whole decode; 0 or a negative error number.
[[nodiscard]] int x86_decode_instruction(insn* in, const void* bytes, int buf_len, insn_mode mode);

// Stages, in order. Each runs the earlier ones that have not run yet.
[[nodiscard]] int x86_decode_prefixes(insn* in);
[[nodiscard]] int x86_decode_opcode(insn* in);
[[nodiscard]] int x86_decode_modrm(insn* in);
[[nodiscard]] int x86_decode_sib(insn* in);
[[nodiscard]] int x86_decode_displacement(insn* in);
[[nodiscard]] int x86_decode_immediates(insn* in);
[[nodiscard]] int x86_decode_length(insn* in);

// The set-up of x86_decode_instruction, with a 64-bit flag instead of a mode.
void x86_decoder_reset(insn* in, const void* bytes, int buf_len, int x86_64);
[[nodiscard]] bool x86_decoded_is_rip_relative(insn* in);

// Points the table-pointer arrays at the generated attribute tables. The GHCB set-up calls it
// before the first decode; the image holds no address constants, so this is done at run time.
void insn_attr_tables_fill();
