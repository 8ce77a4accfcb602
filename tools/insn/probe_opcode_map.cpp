// Derives opcode-map rows by probing an installed decoder as a black box: for every map, opcode,
// prefix context and ModRM.reg it decodes a few encodings and reports what the instruction takes
// (ModRM, immediate sizes under each operand size, memory offsets, 64-bit default operand size,
// VEX/EVEX validity). Its output was reviewed and merged into opcode_map.txt; it is kept so the
// rows can be re-derived and compared. Usage: probe_opcode_map > rows.txt
#include <Zydis/Zydis.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct facts {
    bool valid = false;
    bool modrm = false;
    int imm0 = 0, imm1 = 0, disp = 0, width = 0;
    std::string mnem;
};

ZydisDecoder dec64, dec32;

facts decode(bool x64, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> b = bytes;
    b.resize(bytes.size() + 16, 0);
    ZydisDecodedInstruction in;
    facts f;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(x64 ? &dec64 : &dec32, nullptr, b.data(), b.size(), &in)))
        return f;
    f.valid = true;
    f.modrm = in.attributes & ZYDIS_ATTRIB_HAS_MODRM;
    f.imm0 = in.raw.imm[0].size;
    f.imm1 = in.raw.imm[1].size;
    f.disp = f.modrm ? 0 : in.raw.disp.size;
    f.width = in.operand_width;
    f.mnem = ZydisMnemonicGetString(in.mnemonic);
    return f;
}

const char* ctx_name[4] = {"np", "66", "f3", "f2"};
const uint8_t ctx_byte[4] = {0, 0x66, 0xf3, 0xf2};
const std::vector<uint8_t> escapes[4] = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
const char* table_name[8] = {"one", "0f", "0f38", "0f3a", "map4", "map5", "map6", "map7"};

std::string fixed_imm(int bits)
{
    return bits == 8 ? "ib" : bits == 16 ? "iw" : bits == 32 ? "id" : bits == 64 ? "iq" : "";
}

// The immediate kind from the sizes seen under operand sizes 16, 32 and 64 (0: not seen).
std::string imm_kind(int s16, int s32, int s64, int sel)
{
    if (sel == 16)
        return "ap";
    std::set<int> seen;
    for (int s : {s16, s32, s64})
        if (s)
            seen.insert(s);
    if (seen.empty())
        return "";
    if (seen.size() == 1)
        return fixed_imm(*seen.begin());
    if (s16 == 16 && s32 == 32 && s64 == 64)
        return "iv";
    if (s16 == 16 && s32 == 32 && (s64 == 32 || s64 == 0))
        return "iz";
    return "?imm";
}

struct row {
    std::string attrs;
    std::string mnem;
};

// Legacy facts of one encoding context for one ModRM byte: the row attributes and mnemonic.
row legacy_row(int table, int op, int ctx, uint8_t modrm, bool* valid)
{
    auto bytes = [&](int pfx, bool rexw) {
        std::vector<uint8_t> b;
        if (ctx)
            b.push_back(ctx_byte[ctx]);
        if (pfx)
            b.push_back(uint8_t(pfx));
        if (rexw)
            b.push_back(0x48);
        b.insert(b.end(), escapes[table].begin(), escapes[table].end());
        b.push_back(uint8_t(op));
        b.push_back(modrm);
        return b;
    };
    facts n64 = decode(true, bytes(0, false)), n32 = decode(false, bytes(0, false));
    facts w64 = decode(true, bytes(0, true));
    facts o32 = ctx ? facts{} : decode(false, bytes(0x66, false));
    const facts& base = n64.valid ? n64 : n32;
    *valid = base.valid;
    if (!base.valid)
        return {};
    std::string a = base.modrm ? "modrm" : "";
    auto add = [&](const std::string& t) {
        if (!t.empty())
            a += (a.empty() ? "" : " ") + t;
    };
    if (base.disp)
        add("moffs");
    int s32 = n32.valid ? n32.imm0 : n64.imm0;
    // 66 selects another instruction in some contexts; then it says nothing about operand size.
    int s16 = o32.valid && o32.mnem == n32.mnem ? o32.imm0 : 0;
    int s64 = w64.valid ? w64.imm0 : 0;
    if (ctx)
        s16 = 0;
    if (base.imm1 == 8) {
        add(fixed_imm(base.imm0));
        add("ib2");
    } else {
        add(imm_kind(s16, s32, s64, base.imm1));
    }
    if (n64.valid && n64.width == 64 && (!n32.valid || n32.width != 64))
        add("d64");
    return {a, base.mnem};
}

// VEX3 or EVEX facts for (map, opcode, pp) and one ModRM byte, over W, L and (EVEX) masks.
row vex_row(bool evex, int map, int op, int pp, uint8_t modrm, bool* valid)
{
    *valid = false;
    for (int w = 0; w < 2; w++) {
        for (int l = 0; l < (evex ? 3 : 2); l++) {
            for (int mask = 0; mask < (evex ? 2 : 1); mask++) {
                std::vector<uint8_t> b;
                if (evex) {
                    b = {0x62, uint8_t(0xf0 | map), uint8_t(w << 7 | 0x7c | pp), uint8_t(l << 5 | 0x08 | mask)};
                } else {
                    b = {0xc4, uint8_t(0xe0 | map), uint8_t(w << 7 | 0x78 | l << 2 | pp)};
                }
                b.push_back(uint8_t(op));
                b.push_back(modrm);
                if ((modrm & 0xc7) == 0x04)
                    b.push_back(0x20);
                facts f = decode(true, b);
                if (!f.valid)
                    continue;
                *valid = true;
                std::string a = f.modrm ? "modrm" : "";
                if (!fixed_imm(f.imm0).empty())
                    a += (a.empty() ? "" : " ") + fixed_imm(f.imm0);
                return {a, f.mnem};
            }
        }
    }
    return {};
}

std::vector<uint8_t> modrms_for_reg(int reg)
{
    // Memory forms first: their facts name the group entry; register forms only add validity.
    return {uint8_t(reg << 3),        uint8_t(0x04 | reg << 3), uint8_t(0xc0 | reg << 3),
            uint8_t(0xc1 | reg << 3), uint8_t(0xc7 | reg << 3), uint8_t(0xc5 | reg << 3)};
}

struct probe_result {
    bool legacy = false, vex = false, evex = false;
    row legacy_r, vex_r, evex_r;
};

probe_result probe(int table, int op, int ctx, int reg)
{
    probe_result r;
    std::vector<int> regs;
    if (reg < 0)
        for (int i = 0; i < 8; i++)
            regs.push_back(i);
    else
        regs.push_back(reg);
    for (int g : regs) {
        for (uint8_t m : modrms_for_reg(g)) {
            bool v;
            row x = legacy_row(table, op, ctx, m, &v);
            if (v && !r.legacy) {
                r.legacy = true;
                r.legacy_r = x;
            } else if (v && x.attrs.find("d64") == std::string::npos) {
                // A 64-bit default holds only when every form under this ModRM.reg has it.
                auto at = r.legacy_r.attrs.find(" d64");
                if (at != std::string::npos)
                    r.legacy_r.attrs.erase(at, 4);
            }
            if (table >= 1 && !r.vex) {
                row x = vex_row(false, table, op, ctx, m, &v);
                if (v)
                    r.vex = true, r.vex_r = x;
            }
            if (table >= 1 && !r.evex) {
                row x = vex_row(true, table, op, ctx, m, &v);
                if (v)
                    r.evex = true, r.evex_r = x;
            }
        }
    }
    return r;
}

std::string merge(const probe_result& r, std::string* mnem)
{
    std::string a;
    std::string note;
    if (r.legacy) {
        a = r.legacy_r.attrs;
        *mnem = r.legacy_r.mnem;
    }
    const row* v = r.vex ? &r.vex_r : r.evex ? &r.evex_r : nullptr;
    if (v) {
        if (!r.legacy) {
            a = v->attrs;
            *mnem = v->mnem;
        } else {
            std::string la = a;
            if (la.find(" d64") != std::string::npos)
                la.erase(la.find(" d64"), 4);
            if (la != v->attrs)
                note = " CONFLICT(vex: " + v->attrs + ")";
            *mnem += "/" + v->mnem;
        }
        a += a.empty() ? "vex" : " vex";
        if (!r.legacy && r.vex)
            a += " vexonly";
        if (!r.legacy && !r.vex)
            a += " evexonly";
    }
    if (a.empty())
        a = "-";
    return a + note;
}

} // namespace

int main()
{
    ZydisDecoderInit(&dec64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecoderInit(&dec32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    for (ZydisDecoder* d : {&dec64, &dec32})
        ZydisDecoderEnableMode(d, ZYDIS_DECODER_MODE_KNC, ZYAN_FALSE);
    std::map<std::tuple<int, int, int>, std::string> np_mnem; // (table, opcode, reg) -> mnemonic
    // Group opcodes, by table and opcode, numbered as in the map text.
    const std::map<std::pair<int, int>, int> groups = {
        {{0, 0x80}, 1},  {{0, 0x81}, 1},  {{0, 0x82}, 1},  {{0, 0x83}, 1},  {{0, 0x8f}, 2},  {{0, 0xc0}, 3},
        {{0, 0xc1}, 3},  {{0, 0xd0}, 3},  {{0, 0xd1}, 3},  {{0, 0xd2}, 3},  {{0, 0xd3}, 3},  {{0, 0xc6}, 4},
        {{0, 0xc7}, 5},  {{0, 0xf6}, 6},  {{0, 0xf7}, 7},  {{0, 0xfe}, 8},  {{0, 0xff}, 9},  {{1, 0x00}, 10},
        {{1, 0x01}, 11}, {{1, 0x0d}, 12}, {{1, 0x18}, 13}, {{1, 0x1c}, 14}, {{1, 0x1e}, 15}, {{1, 0x71}, 16},
        {{1, 0x72}, 17}, {{1, 0x73}, 18}, {{1, 0xa6}, 19}, {{1, 0xa7}, 20}, {{1, 0xae}, 21}, {{1, 0xb9}, 22},
        {{1, 0xba}, 23}, {{1, 0xc7}, 24}, {{2, 0xc6}, 25}, {{2, 0xc7}, 26}, {{2, 0xf3}, 27}};
    std::set<int> printed_groups;
    for (int table = 0; table < 8; table++) {
        if (table == 4 || table == 7)
            continue; // maps 4 and 7 are beyond this decoder's instruction set
        bool evex_map = table >= 5;
        for (int ctx = 0; ctx < 4; ctx++) {
            if (table == 0 && ctx)
                break;
            for (int op = 0; op < 256; op++) {
                std::string mnem;
                auto g = table < 4 ? groups.find({table, op}) : groups.end();
                if (evex_map) {
                    probe_result r;
                    for (int reg = 0; reg < 8 && !r.evex; reg++)
                        for (uint8_t m : modrms_for_reg(reg)) {
                            bool v;
                            row x = vex_row(true, table, op, ctx, m, &v);
                            if (v && !r.evex)
                                r.evex = true, r.evex_r = x;
                        }
                    if (r.evex)
                        printf("%-5s %02x %s %-24s # %s\n", table_name[table], op, ctx_name[ctx],
                               (r.evex_r.attrs + " vex").c_str(), r.evex_r.mnem.c_str());
                    continue;
                }
                probe_result r = probe(table, op, ctx, -1);
                if (!r.legacy && !r.vex && !r.evex)
                    continue;
                // A prefix that only changes the operand size, with no VEX form under that pp, is no context.
                auto same_as_np = [&](const probe_result& x, int reg) {
                    if (ctx == 0) {
                        np_mnem[{table, op, reg}] = x.legacy ? x.legacy_r.mnem : "";
                        return false;
                    }
                    return x.legacy && !x.vex && !x.evex && np_mnem[{table, op, reg}] == x.legacy_r.mnem;
                };
                if (g != groups.end()) {
                    printf("%-5s %02x %s %-24s # group %d\n", table_name[table], op, ctx_name[ctx], "GROUP", g->second);
                    for (int reg = 0; reg < 8; reg++) {
                        probe_result gr = probe(table, op, ctx, reg);
                        if (!gr.legacy && !gr.vex && !gr.evex)
                            continue;
                        if (same_as_np(gr, reg))
                            continue;
                        std::string gm;
                        std::string a = merge(gr, &gm);
                        printf("grp%-2d %d  %s %-24s # %s\n", g->second, reg, ctx_name[ctx], a.c_str(), gm.c_str());
                    }
                    continue;
                }
                if (same_as_np(r, -1))
                    continue;
                std::string a = merge(r, &mnem);
                printf("%-5s %02x %s %-24s # %s\n", table_name[table], op, ctx_name[ctx], a.c_str(), mnem.c_str());
            }
        }
    }
    return 0;
}
