// The attribute word of an opcode in one prefix context, and the lookups into the generated
// attribute tables (tools/insn/opcode_map.txt).
#pragma once

#include <stdint.h>

using insn_attr_t = uint32_t;

// Bits 0-4: the prefix class of the byte.
enum insn_prefix_class : uint32_t {
    INAT_PFX_NONE = 0,
    INAT_PFX_OPNDSZ = 1, // 66
    INAT_PFX_REPE = 2,   // F3
    INAT_PFX_REPNE = 3,  // F2
    INAT_PFX_LOCK = 4,   // F0
    INAT_PFX_CS = 5,
    INAT_PFX_DS = 6,
    INAT_PFX_ES = 7,
    INAT_PFX_FS = 8,
    INAT_PFX_GS = 9,
    INAT_PFX_SS = 10,
    INAT_PFX_ADDRSZ = 11, // 67
    INAT_PFX_REX = 12,    // 40-4F
    INAT_PFX_VEX2 = 13,   // C5
    INAT_PFX_VEX3 = 14,   // C4
    INAT_PFX_EVEX = 15,   // 62
    INAT_PFX_REX2 = 16,   // D5
};

enum insn_imm_kind : uint32_t {
    INAT_IMM_NONE = 0,
    INAT_IMM_BYTE = 1,
    INAT_IMM_WORD = 2,
    INAT_IMM_DWORD = 3,
    INAT_IMM_QWORD = 4,
    INAT_IMM_PTR = 5,     // far pointer: offset of operand size, then a 16-bit selector
    INAT_IMM_VWORD32 = 6, // word with operand size 2, else dword
    INAT_IMM_VWORD = 7,   // word, dword or qword by operand size
};

constexpr insn_attr_t INAT_PFX_MASK = 0x1f;
constexpr int INAT_ESC_OFFS = 5;
constexpr insn_attr_t INAT_ESC_MASK = 3u << INAT_ESC_OFFS;
constexpr int INAT_GRP_OFFS = 7;
constexpr insn_attr_t INAT_GRP_MASK = 0x1fu << INAT_GRP_OFFS;
constexpr int INAT_IMM_OFFS = 12;
constexpr insn_attr_t INAT_IMM_MASK = 7u << INAT_IMM_OFFS;
constexpr insn_attr_t INAT_MODRM = 1u << 15;
constexpr insn_attr_t INAT_FORCE64 = 1u << 16;
constexpr insn_attr_t INAT_SCNDIMM = 1u << 17;
constexpr insn_attr_t INAT_MOFFSET = 1u << 18;
constexpr insn_attr_t INAT_VARIANT = 1u << 19;
constexpr insn_attr_t INAT_VEXOK = 1u << 20;
constexpr insn_attr_t INAT_VEXONLY = 1u << 21;
constexpr insn_attr_t INAT_EVEXONLY = 1u << 22;
constexpr insn_attr_t INAT_EVEX_SCALABLE = 1u << 25;

constexpr int INAT_ESCAPES = 4;
constexpr int INAT_GROUPS = 32;
constexpr int INAT_VEX_MAPS = 32;
constexpr int INAT_CLASSES = 4; // last-prefix classes: none, 66, F3, F2 (VEX pp 0-3)

constexpr uint32_t inat_prefix_class(insn_attr_t a) { return a & INAT_PFX_MASK; }
constexpr bool inat_is_legacy_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) >= INAT_PFX_OPNDSZ && inat_prefix_class(a) <= INAT_PFX_ADDRSZ;
}
constexpr bool inat_is_vex_prefix(insn_attr_t a)
{
    return inat_prefix_class(a) >= INAT_PFX_VEX2 && inat_prefix_class(a) <= INAT_PFX_EVEX;
}
constexpr int inat_escape_id(insn_attr_t a) { return int((a & INAT_ESC_MASK) >> INAT_ESC_OFFS); }
constexpr int inat_group_id(insn_attr_t a) { return int((a & INAT_GRP_MASK) >> INAT_GRP_OFFS); }
constexpr uint32_t inat_immediate_kind(insn_attr_t a) { return (a & INAT_IMM_MASK) >> INAT_IMM_OFFS; }

// Generated constant tables (no pointers) and the pointer arrays filled at run time.
extern const insn_attr_t primary_attr_table[256];
extern const insn_attr_t* escape_attr_tables[INAT_ESCAPES][INAT_CLASSES];
extern const insn_attr_t* group_attr_tables[INAT_GROUPS][INAT_CLASSES];
extern const insn_attr_t* vex_attr_tables[INAT_VEX_MAPS][INAT_CLASSES];

[[nodiscard]] insn_attr_t opcode_attr_primary(uint8_t opcode);
[[nodiscard]] int opcode_attr_last_prefix_class(uint8_t prefix);
[[nodiscard]] insn_attr_t opcode_attr_escape(uint8_t opcode, int last_class, insn_attr_t previous);
[[nodiscard]] insn_attr_t opcode_attr_group(uint8_t modrm, int last_class, insn_attr_t opcode_attr);
[[nodiscard]] insn_attr_t opcode_attr_vex_map(uint8_t opcode, uint8_t map, uint8_t pp);
