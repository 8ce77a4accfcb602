/*
 * Checks the instruction decoder against other disassemblers. compare_with_zydis decodes the same
 * bytes with both, sets aside known differences of rules as a diff_class, compares the remaining
 * fields and returns an outcome holding a class, a mismatch text or neither; tally counts these
 * outcomes and formats the report. The length functions give further opinions: capstone is called
 * in process, while objdump and the LLVM tools run as commands on batches of instructions laid out
 * in fixed slots. In these functions a length of 0 means that no valid instruction was found.
 */
#include "tests/unit/insn/insn_oracle.h"

#include <Zydis/Zydis.h>
#include <capstone/capstone.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <unistd.h>

namespace insn_oracle {

namespace {

// Returns one of two decoders that are set up together on the first call and then live until the
// process ends, so callers may keep the reference.
const ZydisDecoder& zydis(bool x86_64)
{
    static ZydisDecoder d64, d32;
    static bool ready = false;
    if (!ready) {
        ZydisDecoderInit(&d64, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        ZydisDecoderInit(&d32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
        ready = true;
    }
    return x86_64 ? d64 : d32;
}

bool zydis_decode(const uint8_t* bytes, int len, bool x86_64, ZydisDecodedInstruction* z)
{
    // The null context asks for the instruction without its operands. When this returns false, z
    // must not be read.
    return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis(x86_64), nullptr, bytes, len, z));
}

// The eleven legacy prefixes. REX bytes are left out on purpose: zydis lists them among its raw
// prefixes, and the callers use this to separate them.
bool is_legacy_prefix(uint8_t b)
{
    switch (b) {
    case 0x26:
    case 0x2e:
    case 0x36:
    case 0x3e:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xf0:
    case 0xf2:
    case 0xf3:
        return true;
    default:
        return false;
    }
}

// The length test comes first so that memcmp stays inside the buffer; a cut signature counts as no
// signature.
bool has_emulate_prefix(const uint8_t* b, int len)
{
    static const uint8_t sigs[2][5] = {{0x0f, 0x0b, 0x78, 0x65, 0x6e}, {0x0f, 0x0b, 0x6b, 0x76, 0x6d}};
    return len >= 5 && (memcmp(b, sigs[0], 5) == 0 || memcmp(b, sigs[1], 5) == 0);
}

// Classes that excuse the whole comparison, judged from the bytes and zydis's reading of them.
diff_class whole_class(const uint8_t* b, const ZydisDecodedInstruction& z)
{
    // A set, because repeats take no further room in the decoder: 66 66 67 counts as two.
    std::set<uint8_t> distinct;
    for (int i = 0; i < z.raw.prefix_count; i++) {
        uint8_t v = z.raw.prefixes[i].value;
        if (is_legacy_prefix(v))
            distinct.insert(v);
    }
    (void)b;
    // The decoder stores four distinct prefixes and takes a fifth as the opcode, so nothing after
    // that point can agree with zydis.
    if (distinct.size() > 4)
        return diff_class::fifth_legacy_prefix;
    if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_XOP)
        return diff_class::xop_encoding;
    // These share an opcode row with EVEX instructions, so their attributes can't fit both.
    if (z.mnemonic == ZYDIS_MNEMONIC_EXTRQ || z.mnemonic == ZYDIS_MNEMONIC_INSERTQ)
        return diff_class::shared_row;
    if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_MVEX)
        return diff_class::mvex_encoding;
    if (z.mnemonic == ZYDIS_MNEMONIC_JKZD || z.mnemonic == ZYDIS_MNEMONIC_JKNZD)
        return diff_class::knc_mask_branch;
    return diff_class::none;
}

// One immediate as encoded: its size in bytes and its raw bits. The upper bits may hold a sign
// extension, so comparisons mask them off.
struct imm {
    int bytes;
    uint64_t value;
};

// Turns the decoder's two immediate fields into one entry for each encoded immediate, the form in
// which zydis reports them. A moffs gives no entry, because zydis counts it as a displacement and
// compare_fields handles it there.
std::vector<imm> our_immediates(const insn& in)
{
    std::vector<imm> v;
    if (in.attr & INAT_MOFFSET)
        return v;
    uint32_t kind = inat_immediate_kind(in.attr);
    // Goes through uint32_t first: a negative low half would otherwise sign-extend and overwrite
    // the high half in the OR below.
    auto u = [](const insn_field& f) { return uint64_t(uint32_t(f.value)); };
    // A qword is stored as two dword halves and has to be joined. 48 B8 01..08 holds 0x04030201
    // and 0x08070605, which become 0x0807060504030201. Real pairs, such as ENTER's word and byte,
    // stay two entries.
    bool split = kind == INAT_IMM_QWORD || (kind == INAT_IMM_VWORD && in.opnd_bytes == 8);
    if (split) {
        v.push_back({8, u(in.immediate1) | u(in.immediate2) << 32});
        return v;
    }
    if (in.immediate1.nbytes)
        v.push_back({in.immediate1.nbytes, u(in.immediate1)});
    if (in.immediate2.nbytes)
        v.push_back({in.immediate2.nbytes, u(in.immediate2)});
    return v;
}

// Finds the map from whichever encoding is present. VEX, EVEX and REX2 come before the opcode
// length, because their opcode is a single byte even when the map is not 0.
int our_map(const insn& in)
{
    const insn_field& v = in.vex_prefix;
    // The two-byte VEX form has no map field and implies 0F.
    if (v.nbytes == 2)
        return 1;
    // The low five bits hold the map: in C4 E2 79 the byte E2 gives 2.
    if (v.nbytes == 3)
        return v.bytes[1] & 0x1f;
    // EVEX keeps it in three bits: F4 gives 4.
    if (v.nbytes == 4)
        return v.bytes[1] & 7;
    // Bit 7 of the second REX2 byte selects 0F, so D5 80 A2 is in map 1.
    if (in.rex_prefix.nbytes == 2)
        return in.rex_prefix.bytes[1] & 0x80 ? 1 : 0;
    if (in.opcode.nbytes == 1)
        return 0;
    if (in.opcode.nbytes == 2)
        return 1;
    return in.opcode.bytes[1] == 0x38 ? 2 : 3;
}

int zydis_map(const ZydisDecodedInstruction& z)
{
    switch (z.opcode_map) {
    case ZYDIS_OPCODE_MAP_DEFAULT:
        return 0;
    case ZYDIS_OPCODE_MAP_0F:
        return 1;
    case ZYDIS_OPCODE_MAP_0F38:
        return 2;
    case ZYDIS_OPCODE_MAP_0F3A:
        return 3;
    case ZYDIS_OPCODE_MAP_MAP5:
        return 5;
    case ZYDIS_OPCODE_MAP_MAP6:
        return 6;
    default:
        // Equals no result of our_map, so a map that isn't listed shows up as a mismatch.
        return -1;
    }
}

// Operand width zydis gives the same bytes behind one more 66: unchanged means the width does
// not follow the operand-size prefix.
// Operand and address width zydis gives the same bytes behind one more 66 or 67: unchanged
// means the width does not follow that prefix.
int zydis_width_with(uint8_t prefix, const uint8_t* b, int len, bool x86_64)
{
    // The added prefix takes the first byte, so len may be at most 31.
    uint8_t buf[32] = {prefix};
    memcpy(buf + 1, b, size_t(len));
    ZydisDecodedInstruction z;
    // An instruction can't exceed 15 bytes. If the extra prefix makes it too long, the result is
    // -1, which matches no width, and the caller then reports the difference instead of excusing
    // it.
    if (!zydis_decode(buf, len + 1 > 15 ? 15 : len + 1, x86_64, &z))
        return -1;
    return prefix == 0x66 ? z.operand_width : z.address_width;
}

// Collects differences as text; an empty stream means that both sides agree.
struct checker {
    std::ostringstream out;
    template <class A, class B> void eq(const char* what, A ours, B theirs)
    {
        // Widening both sides to 64 bits lets signed and unsigned fields of different sizes
        // compare by value, with a negative number sign-extended on both sides.
        if (uint64_t(ours) != uint64_t(theirs))
            out << what << ": decoder " << uint64_t(ours) << ", zydis " << uint64_t(theirs) << "; ";
    }
};

// Legacy prefixes, REX and VEX/EVEX bytes; the distinct legacy prefixes the decoder stored.
std::set<uint8_t> compare_prefixes(checker& c, const uint8_t* b, const insn& in, const ZydisDecodedInstruction& z)
{
    const auto& r = z.raw;
    bool rex = z.attributes & ZYDIS_ATTRIB_HAS_REX;
    // An ignored REX is already in prefixes.nbytes, and the REX in effect adds one: 48 66 49 B8
    // gives 2 + 1 = 3. REX2 has two bytes and is not counted.
    c.eq("prefix count", in.prefixes.nbytes + (in.rex_prefix.nbytes == 1 ? 1 : 0), r.prefix_count);
    std::set<uint8_t> ours, theirs;
    uint8_t last = 0;
    for (int i = 0; i < 4; i++)
        if (in.prefixes.bytes[i])
            ours.insert(in.prefixes.bytes[i]);
    // After the loop, last holds the final legacy prefix in byte order, or 0 without one, to match
    // slot 3 of the decoder.
    for (int i = 0; i < r.prefix_count; i++) {
        if (is_legacy_prefix(r.prefixes[i].value))
            theirs.insert(last = r.prefixes[i].value);
    }
    if (ours != theirs)
        c.out << "distinct prefixes differ; ";
    c.eq("last prefix", in.prefixes.bytes[3], last);
    c.eq("REX", in.rex_prefix.nbytes ? in.rex_prefix.bytes[0] : 0, rex ? b[r.rex.offset] : 0);
    // Both stay 0 for legacy encodings, so a VEX prefix seen only by the decoder is a mismatch.
    // XOP and MVEX were sorted out before this call.
    int vex_size = 0, vex_offset = 0;
    if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX)
        vex_size = r.vex.size, vex_offset = r.vex.offset;
    if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX)
        vex_size = 4, vex_offset = r.evex.offset;
    c.eq("VEX/EVEX bytes", in.vex_prefix.nbytes, vex_size);
    // Stops at the shorter size; a difference in size has already been noted above.
    for (int i = 0; i < vex_size && i < in.vex_prefix.nbytes && i < (vex_size == 2 ? 2 : 4); i++)
        c.eq("VEX/EVEX byte", in.vex_prefix.bytes[i], b[vex_offset + i]);
    return ours;
}

// Leaves its result in the outcome: a class for a difference that a known rule explains, and the
// collected text for the others. One instruction can have both.
void compare_fields(const uint8_t* b, int len, bool x86_64, const insn& in, const ZydisDecodedInstruction& z,
                    outcome* o)
{
    checker c;
    const auto& r = z.raw;
    c.eq("length", in.length, z.length);
    std::set<uint8_t> ours = compare_prefixes(c, b, in, z);
    bool amd3dnow = z.opcode_map == ZYDIS_OPCODE_MAP_0F0F;
    // The decoder reads the trailing suffix byte as an immediate and zydis reads it as the opcode.
    // Map, opcode and immediates are skipped, and the rest is still compared.
    if (amd3dnow) {
        o->filtered = diff_class::amd3dnow_suffix;
    } else {
        c.eq("opcode map", our_map(in), zydis_map(z));
        // The decoder's opcode bytes include the escapes, so only the last one corresponds to
        // zydis's opcode.
        c.eq("opcode", in.opcode.bytes[in.opcode.nbytes - 1], z.opcode);
    }
    bool modrm = z.attributes & ZYDIS_ATTRIB_HAS_MODRM;
    c.eq("ModRM", in.modrm.nbytes, modrm ? 1 : 0);
    if (modrm && in.modrm.nbytes)
        c.eq("ModRM byte", in.modrm.bytes[0], b[r.modrm.offset]);
    c.eq("SIB", in.sib.nbytes, (z.attributes & ZYDIS_ATTRIB_HAS_SIB) ? 1 : 0);
    bool moffs = in.attr & INAT_MOFFSET;
    // A moffs may be split over two fields: with 64-bit addresses 4 + 4 bytes match a displacement
    // of 64 bits.
    int our_disp = moffs ? in.moffset1.nbytes + in.moffset2.nbytes : in.displacement.nbytes;
    c.eq("displacement size", our_disp, r.disp.size / 8);
    if (!moffs && our_disp && our_disp * 8 == r.disp.size)
        c.eq("displacement", int64_t(in.displacement.value), r.disp.value);
    // With such opcodes the decoder keeps an operand size of 8 despite the 66, where zydis lets
    // the prefix shrink it. REX.W overrides 66 on both sides, so it leaves nothing to excuse.
    bool force64_66 =
        (in.attr & INAT_FORCE64) && x86_64 && in.prefixes.nbytes && ours.count(0x66) && !(in.rex_prefix.bytes[0] & 8);
    std::vector<imm> mine = our_immediates(in);
    std::vector<imm> zs;
    // Zydis has a fixed array of immediates; size 0 marks an unused entry.
    for (const auto& i : r.imm)
        if (i.size)
            zs.push_back({i.size / 8, i.value.u});
    if (!amd3dnow) {
        // A snapshot, so that the test below can tell whether the immediates themselves added a
        // difference.
        std::string before = c.out.str();
        c.eq("immediate count", mine.size(), zs.size());
        for (size_t i = 0; i < mine.size() && i < zs.size(); i++) {
            c.eq("immediate size", mine[i].bytes, zs[i].bytes);
            // Eight bytes need their own case because shifting by 64 is undefined. For one byte
            // the mask is 0xFF, so 80 compares equal whether or not a side has sign-extended it.
            uint64_t mask = zs[i].bytes == 8 ? ~0ull : (1ull << (8 * zs[i].bytes)) - 1;
            c.eq("immediate value", mine[i].value & mask, zs[i].value & mask);
        }
        // 66 68 / 66 6A under bit 16: the immediate follows the forced 64-bit operand size.
        if (force64_66 && c.out.str() != before) {
            o->filtered = diff_class::force64_operand_size;
            // A longer immediate also makes the instruction longer. Leaving before o->mismatch is
            // set drops that length difference too.
            return;
        }
    }
    // The second decode runs only when the widths differ. If another 67 doesn't change zydis's
    // answer, the instruction fixes its own address width.
    if (in.addr_bytes * 8 != z.address_width && zydis_width_with(0x67, b, len, x86_64) == z.address_width)
        o->filtered = diff_class::fixed_address_width;
    else
        c.eq("address size", in.addr_bytes * 8, z.address_width);
    int w = z.operand_width;
    // Other widths, such as 8 bits for byte instructions, are not compared with opnd_bytes.
    if ((w == 16 || w == 32 || w == 64) && in.opnd_bytes * 8 != w) {
        bool mandatory66 = false;
        // Zydis marks a 66 that selects the instruction as mandatory; the decoder also lets it set
        // the operand size.
        for (int i = 0; i < r.prefix_count; i++)
            mandatory66 |= r.prefixes[i].value == 0x66 && r.prefixes[i].type == ZYDIS_PREFIX_TYPE_MANDATORY;
        if (force64_66) {
            o->filtered = diff_class::force64_operand_size;
        } else if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX && (in.attr & INAT_FORCE64)) {
            o->filtered = diff_class::shared_row;
        } else if (mandatory66) {
            o->filtered = diff_class::mandatory_66;
        } else if (zydis_width_with(0x66, b, len, x86_64) == w) {
            // Tried last, as it needs another decode; only a difference that none of these
            // explains becomes a mismatch.
            o->filtered = diff_class::fixed_operand_width;
        } else {
            c.eq("operand size", in.opnd_bytes * 8, w);
        }
    }
    o->mismatch = c.out.str();
}

// Which of 66/F3/F2 selects the variant: the decoder asks only the last prefix byte.
bool last_prefix_rule_applies(const insn& in)
{
    // VEX and EVEX carry the selector in their own field, so legacy prefixes don't choose the
    // variant.
    if (in.vex_prefix.nbytes)
        return false;
    int selectors = 0;
    for (int i = 0; i < 4; i++) {
        uint8_t p = in.prefixes.bytes[i];
        // Slot 3 repeats a prefix from an earlier slot, so the earlier copy is skipped. F3 66 00
        // 66 counts F3 and one 66, which makes two selectors.
        if (i < 3 && p == in.prefixes.bytes[3])
            continue;
        selectors += p == 0x66 || p == 0xf2 || p == 0xf3;
    }
    uint8_t last = in.prefixes.bytes[3];
    bool last_selects = last == 0x66 || last == 0xf2 || last == 0xf3;
    // True with several selectors, or with one that isn't last. In 66 2E the last byte is 2E, so
    // the decoder picks the variant without a prefix, while zydis still sees the 66.
    return selectors > 1 || (selectors == 1 && !last_selects);
}

} // namespace

const char* diff_class_name(diff_class c)
{
    // Indexed by the enum value, so the order must follow diff_class and a new class needs its
    // name at the same position.
    static const char* names[] = {"none",
                                  "fifth distinct legacy prefix",
                                  "forced-emulation prefix",
                                  "bit-16 operand size",
                                  "no validity checking (zydis rejects)",
                                  "66 as mandatory prefix",
                                  "operand width fixed by the instruction",
                                  "XOP encoding",
                                  "3DNow! suffix as immediate",
                                  "row shared by a legacy and an EVEX instruction",
                                  "VEX mask branch of one coprocessor family",
                                  "MVEX encoding",
                                  "last-prefix rule for 66/F3/F2 variants",
                                  "address width fixed by the instruction",
                                  "MOV CR/DR with ModRM.mod other than 3"};
    return names[int(c)];
}

int zydis_length(const uint8_t* bytes, int buf_len, bool x86_64)
{
    ZydisDecodedInstruction z;
    return zydis_decode(bytes, buf_len, x86_64, &z) ? z.length : 0;
}

// Classes that can be judged without zydis, which may reject these bytes. The got tests matter
// because the decode may have failed before the opcode.
diff_class byte_class(const uint8_t* bytes, int buf_len, const insn& in)
{
    if (has_emulate_prefix(bytes, buf_len))
        return diff_class::forced_emulation;
    if (in.opcode.got && in.opcode.nbytes == 2 && !in.vex_prefix.nbytes && in.opcode.bytes[0] == 0x0f &&
        (in.opcode.bytes[1] & 0xfc) == 0x20)
        return diff_class::mov_crdr_mod;
    uint8_t last = in.prefixes.bytes[3];
    if (in.opcode.got && in.opcode.nbytes == 2 && !in.vex_prefix.nbytes && in.opcode.bytes[1] == 0x78 &&
        (last == 0x66 || last == 0xf2))
        return diff_class::shared_row;
    return diff_class::none;
}

outcome compare_with_zydis(const uint8_t* bytes, int buf_len, bool x86_64)
{
    outcome o;
    insn in;
    int ret = x86_decode_instruction(&in, bytes, buf_len, x86_64 ? INSN_MODE_64 : INSN_MODE_32);
    o.filtered = byte_class(bytes, buf_len, in);
    if (o.filtered == diff_class::forced_emulation) {
        // What follows the prefix decodes as it would alone, five bytes longer.
        insn rest;
        // The signature test guarantees at least five bytes, so the remaining length is never
        // negative. For 0F 0B 78 65 6E 0F A2, the rest has length 2 and the whole must have 7.
        int r = x86_decode_instruction(&rest, bytes + 5, buf_len - 5, x86_64 ? INSN_MODE_64 : INSN_MODE_32);
        if (r != ret || in.emulate_prefix_size != 5 || (r == 0 && in.length != rest.length + 5))
            o.mismatch = "forced-emulation prefix: " + std::to_string(ret) + "/" + std::to_string(in.length) +
                         " against " + std::to_string(r) + "/" + std::to_string(rest.length) + " without it";
    }
    // A mismatch found for the forced-emulation prefix stays in the outcome and is still counted
    // as a failure.
    if (o.filtered != diff_class::none)
        return o;
    ZydisDecodedInstruction z;
    if (!zydis_decode(bytes, buf_len, x86_64, &z)) {
        o.filtered = diff_class::no_validity_checking;
        return o;
    }
    o.filtered = whole_class(bytes, z);
    if (o.filtered != diff_class::none)
        return o;
    if (ret != 0)
        o.mismatch = "decoder returned " + std::to_string(ret) + " for a valid instruction";
    else
        compare_fields(bytes, buf_len, x86_64, in, z, &o);
    // Asked only after a mismatch, so instructions with several selectors still count as compared
    // when both sides agree.
    if (!o.mismatch.empty() && last_prefix_rule_applies(in)) {
        o.filtered = diff_class::last_prefix_rule;
        o.mismatch.clear();
    }
    // The last three classes excuse a single width while the other fields were compared, so they
    // count as compared.
    o.compared = o.filtered == diff_class::none || o.filtered == diff_class::mandatory_66 ||
                 o.filtered == diff_class::fixed_operand_width || o.filtered == diff_class::fixed_address_width;
    return o;
}

int capstone_length(const uint8_t* bytes, int buf_len, bool x86_64)
{
    static csh h64 = 0, h32 = 0;
    // Both handles are opened together, so testing one is enough. They stay open for later calls.
    if (!h64) {
        if (cs_open(CS_ARCH_X86, CS_MODE_64, &h64) != CS_ERR_OK || cs_open(CS_ARCH_X86, CS_MODE_32, &h32) != CS_ERR_OK)
            abort();
    }
    cs_insn* out = nullptr;
    // Asks for one instruction only. The address 0x1000 has no influence on its length.
    size_t n = cs_disasm(x86_64 ? h64 : h32, bytes, size_t(buf_len), 0x1000, 1, &out);
    int len = n ? int(out[0].size) : 0;
    if (n)
        cs_free(out, n);
    return len;
}

namespace {

// More than twice the longest instruction. At least 17 filler bytes follow each one, so a
// disassembler that loses its place finds it again before the next slot.
constexpr size_t slot = 32;

// Lengths of the instructions starting at each slot, from a disassembly listing's addresses; 0
// where the slot's first instruction is marked bad or none starts there.
std::vector<int> slot_lengths(const std::string& cmd, size_t count)
{
    // If the command can't be started, the loop is skipped and each length stays 0.
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<int> lengths(count, 0);
    std::vector<std::pair<size_t, bool>> starts; // address, bad
    char line[512];
    while (p && fgets(line, sizeof line, p)) {
        char* colon = strchr(line, ':');
        // Instruction lines are indented; section and symbol headings, which also contain colons,
        // are not.
        if (!colon || line[0] != ' ')
            continue;
        char* end = nullptr;
        size_t addr = strtoul(line, &end, 16);
        // The hexadecimal number must reach right up to the colon, or the line is not an
        // instruction.
        if (end != colon)
            continue;
        starts.push_back({addr, strstr(colon, "(bad)") != nullptr || strstr(colon, "<unknown>") != nullptr});
    }
    if (p)
        pclose(p);
    // A length is the distance to the next start, so the last line gives none; the filler after
    // the last instruction provides its successor. Starts at 0x40 and 0x43 give slot 2 a length of
    // 3.
    for (size_t k = 0; k + 1 < starts.size(); k++) {
        if (starts[k].first % slot == 0 && !starts[k].second && starts[k].first / slot < count)
            lengths[starts[k].first / slot] = int(starts[k + 1].first - starts[k].first);
    }
    return lengths;
}

std::string temp_file(const char* stem, const std::string& contents)
{
    std::string path = std::string("/tmp/") + stem + "_XXXXXX";
    // Replaces the X characters in path itself, so parallel runs get different files. The caller
    // has to unlink the file.
    int fd = mkstemp(path.data());
    if (fd < 0 || write(fd, contents.data(), contents.size()) != ssize_t(contents.size()))
        abort();
    close(fd);
    return path;
}

} // namespace

std::vector<int> objdump_lengths(const std::vector<std::vector<uint8_t>>& insns, bool x86_64)
{
    // NOP bytes fill what the instructions leave free. Each instruction must fit into its slot, as
    // memcpy doesn't check.
    std::string image(insns.size() * slot, char(0x90));
    for (size_t i = 0; i < insns.size(); i++)
        memcpy(&image[i * slot], insns[i].data(), insns[i].size());
    std::string path = temp_file("insn_objdump", image);
    // A raw image starts at address 0, so an address divided by the slot size is the index of the
    // instruction.
    auto lengths = slot_lengths(
        std::string("objdump -D -w -b binary -m ") + (x86_64 ? "i386:x86-64" : "i386") + " " + path, insns.size());
    unlink(path.c_str());
    return lengths;
}

std::vector<int> llvm_mc_lengths(const std::vector<std::vector<uint8_t>>& insns, bool x86_64)
{
    // llvm-mc assembles the slots from .byte lines; llvm-objdump disassembles them with the same
    // instruction decoder llvm-mc --disassemble uses, and reports addresses (llvm-mc re-encodes).
    std::string text = x86_64 ? ".code64\n" : ".code32\n";
    for (const auto& i : insns) {
        text += ".byte ";
        for (size_t k = 0; k < slot; k++)
            text += (k ? ",0x" : "0x") + hex(k < i.size() ? &i[k] : (const uint8_t*)"\x90", 1);
        text += "\n";
    }
    std::string src = temp_file("insn_llvm_mc", text);
    std::string obj = src + ".o";
    std::string triple = x86_64 ? "x86_64" : "i386";
    std::vector<int> lengths(insns.size(), 0);
    // If assembling fails, the lengths stay 0, the same result as for invalid instructions.
    if (system(("llvm-mc -triple=" + triple + " -filetype=obj " + src + " -o " + obj).c_str()) == 0)
        lengths = slot_lengths("llvm-objdump -d --no-show-raw-insn " + obj, insns.size());
    unlink(src.c_str());
    unlink(obj.c_str());
    return lengths;
}

// Two lowercase digits for each byte without separators, as the .byte lines above need when they
// put 0x before a single byte.
std::string hex(const uint8_t* bytes, int len)
{
    std::string s;
    char t[4];
    for (int i = 0; i < len; i++) {
        snprintf(t, sizeof t, "%02x", bytes[i]);
        s += t;
    }
    return s;
}

void tally::add(const outcome& o, const uint8_t* bytes, int len, bool x86_64)
{
    total++;
    if (o.compared)
        compared++;
    by_class[int(o.filtered)]++;
    if (!o.mismatch.empty()) {
        failure_count++;
        // Keeps at most 25 examples and one for each distinct text, so a single error can't crowd
        // out the others. failure_count still counts every one.
        if (failures.size() < 25 && kinds.insert(o.mismatch).second)
            failures.push_back(std::string(x86_64 ? "64-bit " : "32-bit ") + hex(bytes, len) + ": " + o.mismatch);
    }
}

std::string tally::summary(const char* what) const
{
    std::ostringstream s;
    s << what << ": " << total << " instructions, " << compared << " compared field by field with zydis, "
      << second_opinion << " judged by capstone and objdump";
    // Starts at 1 to leave out the class for unfiltered instructions.
    for (int c = 1; c < int(diff_class::count); c++)
        if (by_class[c])
            s << "\n  filtered: " << diff_class_name(diff_class(c)) << ": " << by_class[c];
    if (third_opinion)
        s << "\n  llvm-mc: " << third_opinion << " agreed instructions checked, " << third_disagrees
          << " where llvm-mc alone differs (capstone sides with zydis)";
    s << "\n  mismatches: " << failure_count;
    for (const auto& f : failures)
        s << "\n    " << f;
    return s.str();
}

} // namespace insn_oracle
