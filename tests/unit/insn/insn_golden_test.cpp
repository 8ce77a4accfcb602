// Edge cases of the decoder with hand-checked results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coco/insn/insn.h"

namespace {

// One table row. Members that default to -1, INT64_MIN or an empty vector are skipped by Decodes
// when a row leaves them out, while 0 is a real expectation, such as modrm_bytes = 0 for
// "vzeroupper through VEX2". The members ret and length have no such marker: a row that leaves
// them out expects 0. Designated initializers must follow declaration order, so moving a member
// means reordering the rows that name it.
struct golden {
    const char* name;
    insn_mode mode;
    std::vector<uint8_t> bytes;
    int buf_len; // -1: the size of bytes
    int ret;
    int length;
    int prefix_count = -1, opnd = -1, addr = -1, opcode_bytes = -1, modrm_bytes = -1, sib_bytes = -1;
    int disp_bytes = -1, imm1_bytes = -1, imm2_bytes = -1;
    int64_t imm1 = INT64_MIN, imm2 = INT64_MIN;
    std::vector<uint8_t> prefix_bytes = {}; // bytes[0..3] when given
    int emulate = -1;
    int rex = -1; // the REX byte in effect, 0 for none
};

// Byte 3 of prefix_bytes repeats the last prefix seen, and the distinct ones fill the slots from
// 0. In 66 67 F3 2E 66 90 the four slots are full when the second 66 arrives. It goes to slot 3,
// and the 2E it displaces moves to slot 0, where the first 66 stood, giving 2E 67 F3 66. Row names
// become test names, so they must stay distinct after punctuation and spaces turn into
// underscores.
const std::vector<golden> cases = {
    {.name = "repeated 66 switches the operand size once",
     .mode = INSN_MODE_64,
     .bytes = {0x66, 0x66, 0x89, 0xc8},
     .buf_len = -1,
     .ret = 0,
     .length = 4,
     .prefix_count = 2,
     .opnd = 2,
     .prefix_bytes = {0x66, 0, 0, 0x66}},
    {.name = "a fifth distinct prefix is the opcode",
     .mode = INSN_MODE_64,
     .bytes = {0x66, 0x67, 0xf3, 0x2e, 0x3e, 0x90},
     .buf_len = -1,
     .ret = 0,
     .length = 5,
     .prefix_count = 4,
     .opnd = 2,
     .addr = 4,
     .opcode_bytes = 1,
     .prefix_bytes = {0x66, 0x67, 0xf3, 0x2e}},
    {.name = "the last prefix selects the 66 variant",
     .mode = INSN_MODE_64,
     .bytes = {0xf3, 0x66, 0x0f, 0x10, 0xc0},
     .buf_len = -1,
     .ret = 0,
     .length = 5,
     .prefix_count = 2,
     .opcode_bytes = 2,
     .modrm_bytes = 1,
     .prefix_bytes = {0xf3, 0x66, 0, 0x66}},
    {.name = "a displaced last prefix takes the place of the repeated one",
     .mode = INSN_MODE_64,
     .bytes = {0x66, 0x67, 0xf3, 0x2e, 0x66, 0x90},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .prefix_count = 5,
     .prefix_bytes = {0x2e, 0x67, 0xf3, 0x66}},
    {.name = "REX.W mov takes a qword immediate",
     .mode = INSN_MODE_64,
     .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
     .buf_len = -1,
     .ret = 0,
     .length = 10,
     .opnd = 8,
     .imm1_bytes = 4,
     .imm2_bytes = 4,
     .imm1 = 0x04030201,
     .imm2 = 0x08070605},
    // The processor ignores a REX byte that a legacy prefix or another REX byte follows.
    {.name = "REX before an address-size prefix is ignored",
     .mode = INSN_MODE_64,
     .bytes = {0x4b, 0x67, 0x0a, 0xfe},
     .buf_len = -1,
     .ret = 0,
     .length = 4,
     .prefix_count = 2,
     .opnd = 4,
     .addr = 4,
     .modrm_bytes = 1,
     .prefix_bytes = {0x67, 0, 0, 0x67},
     .rex = 0},
    {.name = "REX.W before 66 leaves a word immediate",
     .mode = INSN_MODE_64,
     .bytes = {0x48, 0x66, 0xb8, 0x34, 0x12},
     .buf_len = -1,
     .ret = 0,
     .length = 5,
     .prefix_count = 2,
     .opnd = 2,
     .imm1_bytes = 2,
     .imm1 = 0x1234,
     .rex = 0},
    {.name = "REX.W after 66 takes a qword immediate",
     .mode = INSN_MODE_64,
     .bytes = {0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
     .buf_len = -1,
     .ret = 0,
     .length = 11,
     .prefix_count = 1,
     .opnd = 8,
     .imm1_bytes = 4,
     .imm2_bytes = 4,
     .rex = 0x48},
    {.name = "REX.W before F2 and 67 leaves a moffs of 32 bits",
     .mode = INSN_MODE_64,
     .bytes = {0x48, 0xf2, 0x67, 0xa1, 1, 2, 3, 4},
     .buf_len = -1,
     .ret = 0,
     .length = 8,
     .prefix_count = 3,
     .opnd = 4,
     .addr = 4,
     .imm1_bytes = 4,
     .imm1 = 0x04030201,
     .rex = 0},
    {.name = "of two REX bytes the last counts",
     .mode = INSN_MODE_64,
     .bytes = {0x48, 0x41, 0xb8, 1, 2, 3, 4},
     .buf_len = -1,
     .ret = 0,
     .length = 7,
     .prefix_count = 1,
     .opnd = 4,
     .imm1_bytes = 4,
     .rex = 0x41},
    {.name = "REX after a prefix that follows an ignored REX counts",
     .mode = INSN_MODE_64,
     .bytes = {0x48, 0x66, 0x49, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
     .buf_len = -1,
     .ret = 0,
     .length = 12,
     .prefix_count = 2,
     .opnd = 8,
     .imm1_bytes = 4,
     .imm2_bytes = 4,
     .rex = 0x49},
    {.name = "ignored REX bytes followed by the buffer's end",
     .mode = INSN_MODE_64,
     .bytes = {0x48, 0x66},
     .buf_len = -1,
     .ret = -INSN_ENODATA,
     .length = 0},
    {.name = "outside 64-bit mode 40 is an instruction",
     .mode = INSN_MODE_32,
     .bytes = {0x40, 0x67, 0x0a, 0xfe},
     .buf_len = -1,
     .ret = 0,
     .length = 1,
     .prefix_count = 0},
    {.name = "far jump with a 64-bit operand size has no encoding",
     .mode = INSN_MODE_64,
     .bytes = {0x48, 0xea, 1, 2, 3, 4, 5, 6},
     .buf_len = -1,
     .ret = -INSN_ENODATA,
     .length = 0},
    {.name = "far jump in 32-bit mode",
     .mode = INSN_MODE_32,
     .bytes = {0xea, 1, 2, 3, 4, 0x10, 0x80},
     .buf_len = -1,
     .ret = 0,
     .length = 7,
     .imm1_bytes = 4,
     .imm2_bytes = 2,
     .imm1 = 0x04030201,
     .imm2 = 0x8010},
    {.name = "far call with a 16-bit offset",
     .mode = INSN_MODE_32,
     .bytes = {0x66, 0x9a, 0xfe, 0xff, 0x10, 0x80},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .opnd = 2,
     .imm1_bytes = 2,
     .imm1 = -2,
     .imm2 = 0x8010},
    {.name = "vzeroupper through VEX2",
     .mode = INSN_MODE_64,
     .bytes = {0xc5, 0xf8, 0x77},
     .buf_len = -1,
     .ret = 0,
     .length = 3,
     .opcode_bytes = 1,
     .modrm_bytes = 0},
    {.name = "C4 outside 64-bit mode without mod 3 is LES",
     .mode = INSN_MODE_32,
     .bytes = {0xc4, 0x05, 1, 2, 3, 4},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .modrm_bytes = 1,
     .disp_bytes = 4},
    {.name = "EVEX W gives a 64-bit operand size",
     .mode = INSN_MODE_64,
     .bytes = {0x62, 0xf1, 0xfd, 0x08, 0x28, 0xc1},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .opnd = 8},
    {.name = "bit 7 of the fourth EVEX byte is not W",
     .mode = INSN_MODE_64,
     .bytes = {0x62, 0xf1, 0x7c, 0x88, 0x28, 0xc1},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .opnd = 4},
    {.name = "REX2 with map select reads the 0F map",
     .mode = INSN_MODE_64,
     .bytes = {0xd5, 0x80, 0xa2},
     .buf_len = -1,
     .ret = 0,
     .length = 3,
     .opcode_bytes = 1},
    {.name = "REX2 W without map select",
     .mode = INSN_MODE_64,
     .bytes = {0xd5, 0x08, 0x01, 0xc8},
     .buf_len = -1,
     .ret = 0,
     .length = 4,
     .opnd = 8,
     .modrm_bytes = 1},
    {.name = "0F alone needs a second byte",
     .mode = INSN_MODE_64,
     .bytes = {0x0f},
     .buf_len = -1,
     .ret = -INSN_ENODATA,
     .length = 0},
    {.name = "fifteen prefixes leave no room for the opcode",
     .mode = INSN_MODE_64,
     .bytes = {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90},
     .buf_len = -1,
     .ret = -INSN_ENODATA,
     .length = 0},
    {.name = "forced-emulation prefix before CPUID",
     .mode = INSN_MODE_64,
     .bytes = {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2},
     .buf_len = -1,
     .ret = 0,
     .length = 7,
     .opcode_bytes = 2,
     .emulate = 5},
    {.name = "the second forced-emulation signature",
     .mode = INSN_MODE_64,
     .bytes = {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0x01, 0xd9},
     .buf_len = -1,
     .ret = 0,
     .length = 8,
     .modrm_bytes = 1,
     .emulate = 5},
    {.name = "a cut signature is plain UD2",
     .mode = INSN_MODE_64,
     .bytes = {0x0f, 0x0b, 0x78, 0x65},
     .buf_len = -1,
     .ret = 0,
     .length = 2,
     .emulate = 0},
    {.name = "SIB base 5 with mod 0 has a dword displacement",
     .mode = INSN_MODE_64,
     .bytes = {0x8b, 0x04, 0x25, 1, 2, 3, 4},
     .buf_len = -1,
     .ret = 0,
     .length = 7,
     .sib_bytes = 1,
     .disp_bytes = 4},
    {.name = "16-bit addressing takes a word displacement",
     .mode = INSN_MODE_32,
     .bytes = {0x67, 0x8b, 0x06, 0x34, 0x12},
     .buf_len = -1,
     .ret = 0,
     .length = 5,
     .addr = 2,
     .sib_bytes = 0,
     .disp_bytes = 2},
    {.name = "16-bit addressing has no SIB",
     .mode = INSN_MODE_32,
     .bytes = {0x67, 0x8b, 0x04},
     .buf_len = -1,
     .ret = 0,
     .length = 3,
     .addr = 2,
     .sib_bytes = 0},
    {.name = "ENTER takes a word and a byte",
     .mode = INSN_MODE_64,
     .bytes = {0xc8, 0x10, 0x00, 0xff},
     .buf_len = -1,
     .ret = 0,
     .length = 4,
     .imm1_bytes = 2,
     .imm2_bytes = 1,
     .imm1 = 0x10,
     .imm2 = -1},
    {.name = "the port of IN is stored sign-extended",
     .mode = INSN_MODE_64,
     .bytes = {0xe4, 0x80},
     .buf_len = -1,
     .ret = 0,
     .length = 2,
     .imm1 = -128},
    {.name = "moffs with 64-bit addresses",
     .mode = INSN_MODE_64,
     .bytes = {0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
     .buf_len = -1,
     .ret = 0,
     .length = 9,
     .imm1_bytes = 4,
     .imm2_bytes = 4,
     .imm1 = 0x04030201,
     .imm2 = 0x08070605},
    {.name = "moffs with 16-bit addresses",
     .mode = INSN_MODE_32,
     .bytes = {0x67, 0xa1, 0xff, 0xff},
     .buf_len = -1,
     .ret = 0,
     .length = 4,
     .imm1_bytes = 2,
     .imm1 = -1},
    {.name = "push defaults to 64 bits",
     .mode = INSN_MODE_64,
     .bytes = {0x50},
     .buf_len = -1,
     .ret = 0,
     .length = 1,
     .opnd = 8},
    {.name = "push imm16 with 66 still takes an operand size of 8",
     .mode = INSN_MODE_64,
     .bytes = {0x66, 0x68, 1, 2, 3, 4},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .opnd = 8,
     .imm1_bytes = 4},
    {.name = "group F7 /0 takes an immediate",
     .mode = INSN_MODE_64,
     .bytes = {0xf7, 0xc0, 1, 2, 3, 4},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .imm1_bytes = 4},
    {.name = "group F7 /2 takes none",
     .mode = INSN_MODE_64,
     .bytes = {0xf7, 0xd0},
     .buf_len = -1,
     .ret = 0,
     .length = 2,
     .imm1_bytes = 0},
    {.name = "FF /2 is a 64-bit call",
     .mode = INSN_MODE_64,
     .bytes = {0xff, 0xd0},
     .buf_len = -1,
     .ret = 0,
     .length = 2,
     .opnd = 8},
    {.name = "VEX on an opcode without a VEX form",
     .mode = INSN_MODE_64,
     .bytes = {0xc5, 0xf8, 0x01, 0xc0},
     .buf_len = -1,
     .ret = -INSN_EINVAL,
     .length = 0},
    {.name = "a VEX-only opcode in legacy encoding",
     .mode = INSN_MODE_64,
     .bytes = {0x0f, 0x38, 0xf2, 0xc0},
     .buf_len = -1,
     .ret = -INSN_EINVAL,
     .length = 0},
    {.name = "an EVEX-only opcode under VEX",
     .mode = INSN_MODE_64,
     .bytes = {0xc4, 0xe2, 0x79, 0x1f, 0xc0},
     .buf_len = -1,
     .ret = -INSN_EINVAL,
     .length = 0},
    {.name = "a group entry without a VEX form under VEX",
     .mode = INSN_MODE_64,
     .bytes = {0xc5, 0xf9, 0x71, 0xc0, 1},
     .buf_len = -1,
     .ret = -INSN_EINVAL,
     .length = 0},
    {.name = "a group entry with a VEX form",
     .mode = INSN_MODE_64,
     .bytes = {0xc5, 0xf9, 0x71, 0xd0, 1},
     .buf_len = -1,
     .ret = 0,
     .length = 5,
     .imm1_bytes = 1},
    {.name = "EVEX map 4 with pp 66 and W 0 scales to 16 bits",
     .mode = INSN_MODE_64,
     .bytes = {0x62, 0xf4, 0x7d, 0x18, 0x01, 0xc8},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .opnd = 2},
    {.name = "EVEX map 4 group 1 takes its byte immediate",
     .mode = INSN_MODE_64,
     .bytes = {0x62, 0xf4, 0x7c, 0x08, 0x80, 0xc0, 0x11},
     .buf_len = -1,
     .ret = 0,
     .length = 7,
     .imm1_bytes = 1},
    {.name = "EVEX map 4 Iz follows the scaled operand size",
     .mode = INSN_MODE_64,
     .bytes = {0x62, 0xf4, 0x7d, 0x08, 0x81, 0xc0, 0x34, 0x12},
     .buf_len = -1,
     .ret = 0,
     .length = 8,
     .opnd = 2,
     .imm1_bytes = 2},
    {.name = "EVEX map 4 Iz with W",
     .mode = INSN_MODE_64,
     .bytes = {0x62, 0xf4, 0xfc, 0x08, 0x81, 0xc0, 1, 2, 3, 4},
     .buf_len = -1,
     .ret = 0,
     .length = 10,
     .opnd = 8,
     .imm1_bytes = 4},
    {.name = "EVEX map 4 group 3 ctest takes an immediate, not does not",
     .mode = INSN_MODE_64,
     .bytes = {0x62, 0xf4, 0x7c, 0x08, 0xf6, 0xd0},
     .buf_len = -1,
     .ret = 0,
     .length = 6,
     .imm1_bytes = 0},
    {.name = "map 4 under VEX is rejected",
     .mode = INSN_MODE_64,
     .bytes = {0xc4, 0xe4, 0x78, 0x00, 0xc0},
     .buf_len = -1,
     .ret = -INSN_EINVAL,
     .length = 0},
    {.name = "VEX3 map 7 takes a dword immediate",
     .mode = INSN_MODE_64,
     .bytes = {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4},
     .buf_len = -1,
     .ret = 0,
     .length = 9,
     .imm1_bytes = 4},
    {.name = "a negative length reads nothing",
     .mode = INSN_MODE_64,
     .bytes = {0x90},
     .buf_len = -5,
     .ret = -INSN_ENODATA,
     .length = 0},
    {.name = "a length over 15 is clamped",
     .mode = INSN_MODE_64,
     .bytes = {0x90},
     .buf_len = 100000,
     .ret = 0,
     .length = 1},
    {.name = "INSN_MODE_KERN decodes 64-bit code",
     .mode = INSN_MODE_KERN,
     .bytes = {0x48, 0x89, 0xc8},
     .buf_len = -1,
     .ret = 0,
     .length = 3,
     .opnd = 8,
     .addr = 8},
    {.name = "modes other than 1 and 2 decode 32-bit code",
     .mode = insn_mode(7),
     .bytes = {0x48},
     .buf_len = -1,
     .ret = 0,
     .length = 1,
     .opnd = 4,
     .addr = 4},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// golden. Without it a failing row would be printed as a raw byte dump of the struct.
void PrintTo(const golden& g, std::ostream* os) { *os << g.name; }

// Each row of cases becomes a separate test through the instantiation below, so one failing row
// doesn't hide the others.
class InsnGolden : public ::testing::TestWithParam<golden> {
protected:
    // Runs once before the first row. GoogleTest calls it for this suite only, which is why the
    // plain tests further down fill the tables themselves and can also be run alone under a
    // filter.
    static void SetUpTestSuite() { insn_attr_tables_fill(); }
};

// Decodes one row and compares only what the row sets. The return value comes first, since the
// fields of a failed decode are not compared.
TEST_P(InsnGolden, Decodes)
{
    const golden& g = GetParam();
    std::vector<uint8_t> buf = g.bytes;
    // The padding gives the decoder real memory behind the row's bytes. The row with a length of
    // 100000 relies on it: clamped to 15, the decoder may look past its single 90 and still stay
    // inside these 32 bytes. Rows must not be longer than 32 bytes, or resize would cut them; the
    // longest has 16.
    buf.resize(32, 0xcc);
    insn in;
    // Only -1 stands for the size of bytes. The row that tests a negative length uses -5 for that
    // reason, and it reaches the decoder unchanged.
    int len = g.buf_len == -1 ? int(g.bytes.size()) : g.buf_len;
    // An ASSERT, because a wrong return value would make the field checks below report follow-on
    // differences.
    ASSERT_EQ(x86_decode_instruction(&in, buf.data(), len, g.mode), g.ret);
    if (g.ret) {
        // A rejected encoding must also leave attr at 0. Rows that run out of bytes are not held
        // to this, as they return -INSN_ENODATA.
        if (g.ret == -INSN_EINVAL) {
            EXPECT_EQ(in.attr, 0u);
        }
        // The length of a failing row is therefore never compared; the 0 written there has no
        // effect.
        return;
    }
    EXPECT_EQ(in.length, g.length);
    // Treats a negative expectation as not given. That works for sizes and counts, which can't be
    // negative, but not for immediates, whose expected values include -1, -2 and -128; those use
    // INT64_MIN instead.
    auto check = [](int want, int got, const char* what) {
        if (want >= 0) {
            EXPECT_EQ(got, want) << what;
        }
    };
    // The count includes repeats and ignored REX bytes, unlike the four stored slots. 66 66 89 C8
    // gives 2 although only one distinct prefix is stored, and 48 66 B8 34 12 also gives 2.
    check(g.prefix_count, in.prefixes.nbytes, "prefix bytes");
    check(g.opnd, in.opnd_bytes, "operand size");
    check(g.addr, in.addr_bytes, "address size");
    check(g.opcode_bytes, in.opcode.nbytes, "opcode bytes");
    check(g.modrm_bytes, in.modrm.nbytes, "ModRM");
    check(g.sib_bytes, in.sib.nbytes, "SIB");
    check(g.disp_bytes, in.displacement.nbytes, "displacement");
    check(g.imm1_bytes, in.immediate1.nbytes, "immediate1");
    check(g.imm2_bytes, in.immediate2.nbytes, "immediate2");
    check(g.emulate, in.emulate_prefix_size, "forced-emulation prefix");
    // The byte is read only when the field has a length, so a REX that was ignored compares as 0,
    // the value such rows expect.
    check(g.rex, in.rex_prefix.nbytes ? in.rex_prefix.bytes[0] : 0, "REX");
    // Values are compared after the decoder has extended them. In 66 9A FE FF 10 80 the offset
    // FFFE is sign-extended to -2, while the selector in immediate2 stays 0x8010.
    if (g.imm1 != INT64_MIN) {
        EXPECT_EQ(in.immediate1.value, g.imm1);
    }
    if (g.imm2 != INT64_MIN) {
        EXPECT_EQ(in.immediate2.value, g.imm2);
    }
    // A row without prefix_bytes leaves the vector empty, so the loop does nothing.
    for (size_t i = 0; i < g.prefix_bytes.size(); i++) {
        EXPECT_EQ(in.prefixes.bytes[i], g.prefix_bytes[i]) << i;
    }
    // The AND is 1 only if each of the five flags has its low bit set. A stage has to be marked
    // done even when its field is absent and has 0 bytes, otherwise a later call would run it
    // again.
    EXPECT_EQ(in.opcode.got & in.modrm.got & in.sib.got & in.displacement.got & in.immediate1.got, 1);
}

// Builds the test name from the row's name, as GoogleTest accepts only letters, digits and
// underscores there and needs each name to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, InsnGolden, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string n;
    // The cast keeps isalnum defined for characters that are negative as plain char.
    for (const char* p = info.param.name; *p; p++)
        n += isalnum(uint8_t(*p)) ? *p : '_';
    // For example, "FF /2 is a 64-bit call" becomes FF__2_is_a_64_bit_call.
    return n;
});

// Stages run the earlier ones; a later stage on a fresh record decodes everything before it.
TEST(InsnStages, LaterStageRunsEarlierOnes)
{
    insn_attr_tables_fill();
    // Prefix 66, opcode 81, ModRM 44 (mod 1, rm 4, so a SIB byte and a one-byte displacement
    // follow), SIB 24, displacement 08, and a word immediate because of the 66: 1 + 1 + 1 + 1 + 1
    // + 2 = 7 bytes.
    const uint8_t bytes[] = {0x66, 0x81, 0x44, 0x24, 0x08, 0x34, 0x12};
    insn in;
    x86_decoder_reset(&in, bytes, sizeof bytes, 1);
    // Called directly after the reset, so the four stages before it can only have run from inside
    // this call.
    ASSERT_EQ(x86_decode_displacement(&in), 0);
    EXPECT_EQ(in.prefixes.got + in.opcode.got + in.modrm.got + in.sib.got + in.displacement.got, 5);
    // Asking for the displacement must stop there and not run ahead into the immediate.
    EXPECT_EQ(in.immediate1.got, 0);
    EXPECT_EQ(in.displacement.value, 8);
    // Continues on the same record: the finished stages keep their results and only the immediate
    // and the total length are added.
    ASSERT_EQ(x86_decode_length(&in), 0);
    EXPECT_EQ(in.length, 7);
    EXPECT_EQ(in.immediate1.value, 0x1234);
    EXPECT_EQ(x86_decode_opcode(&in), 0); // done stages return at once
    // Calling an early stage again must not move the read position or change the finished length.
    EXPECT_EQ(in.length, 7);
}

// ModRM 05 has mod 0 and rm 5, which means RIP plus a dword in 64-bit mode and a plain dword
// address in 32-bit mode. The same bytes therefore give opposite answers.
TEST(InsnStages, RipRelative)
{
    insn_attr_tables_fill();
    const uint8_t rip[] = {0x8b, 0x05, 1, 2, 3, 4};
    insn in;
    x86_decoder_reset(&in, rip, sizeof rip, 1);
    // The query is made on a freshly reset record, so it has to decode as far as ModRM by itself.
    EXPECT_TRUE(x86_decoded_is_rip_relative(&in));
    // The reset discards what was decoded, and the last argument, now 0, switches to 32-bit
    // decoding.
    x86_decoder_reset(&in, rip, sizeof rip, 0);
    EXPECT_FALSE(x86_decoded_is_rip_relative(&in));
}

TEST(InsnAttr, PrefixClassesAndLookups)
{
    insn_attr_tables_fill();
    // Only 66, F3 and F2 select opcode variants and get the classes 1, 2 and 3. F0 is a legacy
    // prefix too, but selects nothing and gives 0.
    EXPECT_EQ(opcode_attr_last_prefix_class(0x66), 1);
    EXPECT_EQ(opcode_attr_last_prefix_class(0xf3), 2);
    EXPECT_EQ(opcode_attr_last_prefix_class(0xf2), 3);
    EXPECT_EQ(opcode_attr_last_prefix_class(0xf0), 0);
    EXPECT_EQ(inat_prefix_class(opcode_attr_primary(0xd5)), INAT_PFX_REX2);
    EXPECT_EQ(inat_immediate_kind(opcode_attr_primary(0x68)), INAT_IMM_VWORD32);
    // Lookups must answer 0 instead of indexing out of range: 32 is one past the largest five-bit
    // map number, and 4 in the next check is one past the largest two-bit prefix class.
    EXPECT_EQ(opcode_attr_vex_map(0x10, 32, 0), 0u);
    EXPECT_EQ(opcode_attr_vex_map(0x10, 1, 4), 0u);
    EXPECT_EQ(opcode_attr_vex_map(0x10, 8, 0), 0u); // empty slot
    EXPECT_EQ(vex_attr_tables[7][1], nullptr);
    // The escape maps and the VEX maps of the same number share one table, so this compares
    // pointers and not contents.
    EXPECT_EQ(vex_attr_tables[1][2], escape_attr_tables[1][2]);
    // Slot 0 stays empty because one-byte opcodes are looked up with opcode_attr_primary.
    EXPECT_EQ(escape_attr_tables[0][0], nullptr);
}

// The table-pointer arrays hold 27 opcode tables and 32 group tables, in the slots lookups read.
TEST(InsnAttr, TableSlots)
{
    insn_attr_tables_fill();
    int escapes = 0, maps = 0, groups = 0;
    // Starts at 1, past the empty slot 0.
    for (int e = 1; e < INAT_ESCAPES; e++)
        for (int c = 0; c < INAT_CLASSES; c++) {
            escapes += escape_attr_tables[e][c] != nullptr;
            // Compares null slots as well, so a VEX slot must be empty exactly where its escape
            // slot is.
            EXPECT_EQ(vex_attr_tables[e][c], escape_attr_tables[e][c]);
        }
    // Starts at 4, because the lower maps hold the pointers already counted as escapes and would
    // be counted twice.
    for (int m = 4; m < INAT_VEX_MAPS; m++)
        for (int c = 0; c < INAT_CLASSES; c++)
            maps += vex_attr_tables[m][c] != nullptr;
    for (int g = 0; g < INAT_GROUPS; g++)
        for (int c = 0; c < INAT_CLASSES; c++)
            groups += group_attr_tables[g][c] != nullptr;
    EXPECT_EQ(escapes + maps, 27);
    EXPECT_EQ(groups, 32);
    // The totals would not change if a table sat in the wrong slot, so some slots are checked by
    // position. These groups have no table under class 0.
    for (int g : {1, 2, 3, 12, 19, 20, 22, 23})
        EXPECT_EQ(group_attr_tables[g][0], nullptr) << g;
    // Two tables that exist only to be found under a prefix class: group 21 with 66 (class 1) and
    // group 10 with F2 (class 3).
    EXPECT_NE(group_attr_tables[21][1], nullptr);
    EXPECT_NE(group_attr_tables[10][3], nullptr);
}

} // namespace
