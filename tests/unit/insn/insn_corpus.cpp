#include "tests/unit/insn/insn_corpus.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace insn_corpus {

namespace {

template <class T> T get(const std::vector<uint8_t>& f, size_t off)
{
    T v{};
    if (off + sizeof(T) <= f.size())
        memcpy(&v, &f[off], sizeof(T));
    return v;
}

// Bytes after the opcode and ModRM: distinct values, some with the sign bit set.
const uint8_t tail[] = {0x81, 0x12, 0x93, 0x24, 0xa5, 0x36, 0xb7, 0x48, 0xc9, 0x5a, 0xeb, 0x6c, 0xfd, 0x7e, 0x0f};

// ModRM forms: register, [reg], SIB with base 5 and mod 0 (disp32), RIP-relative or disp32,
// disp8, and SIB with disp32. Each entry is the ModRM byte with reg 0 and the bytes that follow.
struct modrm_form {
    uint8_t modrm;
    uint8_t extra; // SIB byte, or 0 when none is needed
};
const modrm_form forms[] = {{0xc1, 0}, {0x00, 0}, {0x04, 0x25}, {0x05, 0}, {0x40, 0}, {0x84, 0x48}};

void emit(const visitor& visit, const std::vector<uint8_t>& head, uint8_t modrm, uint8_t sib)
{
    uint8_t buf[32];
    size_t n = head.size();
    memcpy(buf, head.data(), n);
    buf[n++] = modrm;
    if (sib)
        buf[n++] = sib;
    for (size_t i = 0; n < sizeof buf; i++)
        buf[n++] = tail[i % sizeof tail];
    visit(buf, 15);
}

} // namespace

std::vector<code> elf_code_sections(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<code> out;
    if (f.size() < 64 || memcmp(f.data(), "\177ELF", 4) != 0)
        return out;
    bool is64 = f[4] == 2;
    uint16_t machine = get<uint16_t>(f, 18);
    if ((is64 && machine != 62) || (!is64 && machine != 3))
        return out;
    uint64_t shoff = is64 ? get<uint64_t>(f, 0x28) : get<uint32_t>(f, 0x20);
    uint16_t shentsize = get<uint16_t>(f, is64 ? 0x3a : 0x2e), shnum = get<uint16_t>(f, is64 ? 0x3c : 0x30);
    for (uint16_t i = 0; i < shnum; i++) {
        size_t sh = shoff + size_t(i) * shentsize;
        uint32_t type = get<uint32_t>(f, sh + 4);
        uint64_t flags = is64 ? get<uint64_t>(f, sh + 8) : get<uint32_t>(f, sh + 8);
        uint64_t off = is64 ? get<uint64_t>(f, sh + 0x18) : get<uint32_t>(f, sh + 0x10);
        uint64_t size = is64 ? get<uint64_t>(f, sh + 0x20) : get<uint32_t>(f, sh + 0x14);
        if (type != 1 || !(flags & 4) || off > f.size() || size > f.size() - off)
            continue; // PROGBITS, EXECINSTR
        out.push_back({std::vector<uint8_t>(f.begin() + off, f.begin() + off + size), is64});
    }
    return out;
}

void sweep_legacy(bool x86_64, const visitor& visit)
{
    std::vector<std::vector<uint8_t>> prefix_sets = {{},           {0x66},       {0xf2},       {0xf3}, {0x67},
                                                     {0xf3, 0x66}, {0x66, 0xf2}, {0x66, 0x67}, {0xf0}, {0x2e}};
    // Mixes the decoder treats differently from hardware by design: five distinct legacy
    // prefixes, and the forced-emulation prefixes.
    for (auto p : std::vector<std::vector<uint8_t>>{
             {0x66, 0x67, 0xf3, 0x2e, 0x3e}, {0x0f, 0x0b, 0x78, 0x65, 0x6e}, {0x0f, 0x0b, 0x6b, 0x76, 0x6d}})
        prefix_sets.push_back(p);
    if (x86_64) {
        // REX.W and mixes, then REX bytes the processor ignores: before a legacy prefix or another REX.
        for (auto p : std::vector<std::vector<uint8_t>>{{0x48},
                                                        {0x66, 0x48},
                                                        {0xf3, 0x48},
                                                        {0x67, 0x41},
                                                        {0x48, 0x66},
                                                        {0x41, 0x48},
                                                        {0x4b, 0x67},
                                                        {0x48, 0xf2},
                                                        {0x48, 0x66, 0x41},
                                                        {0x66, 0x48, 0xf3, 0x41},
                                                        {0x48, 0x41, 0x4f}})
            prefix_sets.push_back(p);
    }
    const std::vector<std::vector<uint8_t>> escapes = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
    for (const auto& p : prefix_sets) {
        for (const auto& e : escapes) {
            for (int op = 0; op < 256; op++) {
                std::vector<uint8_t> head = p;
                head.insert(head.end(), e.begin(), e.end());
                head.push_back(uint8_t(op));
                for (const auto& m : forms) {
                    for (int reg = 0; reg < 8; reg++)
                        emit(visit, head, uint8_t(m.modrm | reg << 3), m.extra);
                }
            }
        }
    }
}

void sweep_vex(bool x86_64, const visitor& visit)
{
    // VEX2 over L and pp; R, vvvv inverted to 1 so the bytes are VEX outside 64-bit mode too.
    for (int l = 0; l < 2; l++)
        for (int pp = 0; pp < 4; pp++)
            for (int op = 0; op < 256; op++)
                for (int reg = 0; reg < 8; reg++)
                    for (int f = 0; f < 3; f++)
                        emit(visit, {0xc5, uint8_t(0xf8 | l << 2 | pp), uint8_t(op)},
                             uint8_t(forms[f].modrm | reg << 3), forms[f].extra);
    // VEX3 over map, W, L and pp.
    for (int map : {0, 1, 2, 3, 4, 7})
        for (int w = 0; w < 2; w++)
            for (int l = 0; l < 2; l++)
                for (int pp = 0; pp < 4; pp++)
                    for (int op = 0; op < 256; op++)
                        for (int reg = 0; reg < 8; reg++) {
                            const modrm_form& m = forms[reg & 1 ? 0 : 2];
                            emit(visit, {0xc4, uint8_t(0xe0 | map), uint8_t(w << 7 | 0x78 | l << 2 | pp), uint8_t(op)},
                                 uint8_t(m.modrm | reg << 3), m.extra);
                        }
    // EVEX over map, W, L'L and pp; the mask register alternates with ModRM.reg.
    for (int map = 1; map < 8; map++)
        for (int w = 0; w < 2; w++)
            for (int ll = 0; ll < 3; ll++)
                for (int pp = 0; pp < 4; pp++)
                    for (int op = 0; op < 256; op++)
                        for (int reg = 0; reg < 8; reg++) {
                            const modrm_form& m = forms[reg & 1 ? 0 : 2];
                            emit(visit,
                                 {0x62, uint8_t(0xf0 | map), uint8_t(w << 7 | 0x7c | pp),
                                  uint8_t(ll << 5 | 0x08 | (reg & 1)), uint8_t(op)},
                                 uint8_t(m.modrm | reg << 3), m.extra);
                        }
    (void)x86_64;
}

} // namespace insn_corpus
