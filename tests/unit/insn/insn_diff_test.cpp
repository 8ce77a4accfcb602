// Differential tests: the decoder against zydis over installed ELF code, a sweep of the opcode
// space and random bytes; capstone and objdump judge what zydis rejects.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "tests/unit/insn/insn_corpus.h"
#include "tests/unit/insn/insn_oracle.h"

using namespace insn_oracle;

namespace {

// Encodings zydis rejects but capstone decodes, kept for objdump's opinion.
struct second_opinion {
    std::vector<std::vector<uint8_t>> insns;
    std::vector<int> capstone;
};

class InsnDiff : public ::testing::Test {
protected:
    static void SetUpTestSuite() { insn_attr_tables_fill(); }

    void check(const uint8_t* b, int len, bool x86_64)
    {
        outcome o = compare_with_zydis(b, len, x86_64);
        t.add(o, b, len, x86_64);
        if (o.compared && o.mismatch.empty() && (t.total % 8) == 0 && agreed[x86_64].size() < 12000) {
            int z = zydis_length(b, len, x86_64);
            agreed[x86_64].emplace_back(b, b + z);
        }
        if (o.filtered == diff_class::no_validity_checking) {
            auto& s = opinions[x86_64];
            if (s.insns.size() < 20000) {
                int c = capstone_length(b, len, x86_64);
                if (c) {
                    s.insns.emplace_back(b, b + c);
                    s.capstone.push_back(c);
                }
            }
        }
    }

    // Where zydis has no verdict, capstone and objdump agreeing on a length is the verdict.
    void judge_second_opinions()
    {
        for (bool x86_64 : {false, true}) {
            auto& s = opinions[x86_64];
            if (s.insns.empty())
                continue;
            std::vector<int> od = objdump_lengths(s.insns, x86_64);
            for (size_t i = 0; i < s.insns.size(); i++) {
                if (od[i] != s.capstone[i])
                    continue;
                t.second_opinion++;
                uint8_t buf[15] = {};
                memcpy(buf, s.insns[i].data(), s.insns[i].size());
                insn in;
                int ret =
                    x86_decode_instruction(&in, buf, int(s.insns[i].size()), x86_64 ? INSN_MODE_64 : INSN_MODE_32);
                diff_class c = byte_class(buf, int(s.insns[i].size()), in);
                if (c != diff_class::none) {
                    t.by_class[int(c)]++;
                    continue;
                }
                if (ret != 0 || in.length != s.capstone[i]) {
                    outcome o;
                    o.mismatch = "capstone and objdump: length " + std::to_string(s.capstone[i]) + ", decoder " +
                                 (ret ? "error " + std::to_string(ret) : "length " + std::to_string(in.length));
                    t.failure_count++;
                    if (t.failures.size() < 25)
                        t.failures.push_back((x86_64 ? "64-bit " : "32-bit ") + hex(buf, int(s.insns[i].size())) +
                                             ": " + o.mismatch);
                }
            }
        }
    }

    // Where the decoder and zydis agree, llvm-mc and capstone agreeing on another length is a
    // fault of both (the tables were derived from zydis).
    void judge_third_opinions()
    {
        for (bool x86_64 : {false, true}) {
            const auto& a = agreed[x86_64];
            if (a.empty())
                continue;
            std::vector<int> mc = llvm_mc_lengths(a, x86_64);
            for (size_t i = 0; i < a.size(); i++) {
                t.third_opinion++;
                int ours = int(a[i].size());
                if (!mc[i] || mc[i] == ours)
                    continue;
                uint8_t buf[15] = {};
                memcpy(buf, a[i].data(), a[i].size());
                if (capstone_length(buf, 15, x86_64) != mc[i]) {
                    t.third_disagrees++;
                    continue;
                }
                // 66 on a near branch: AMD's reading (rel16) against Intel's, which bit 16 gives.
                insn in;
                if (x86_decode_instruction(&in, buf, ours, x86_64 ? INSN_MODE_64 : INSN_MODE_32) == 0 &&
                    (in.attr & INAT_FORCE64) && x86_64) {
                    t.by_class[int(diff_class::force64_operand_size)]++;
                    continue;
                }
                t.failure_count++;
                if (t.failures.size() < 25)
                    t.failures.push_back((x86_64 ? "64-bit " : "32-bit ") + hex(buf, ours) +
                                         ": llvm-mc and capstone: length " + std::to_string(mc[i]) +
                                         ", decoder and zydis " + std::to_string(ours));
            }
        }
    }

    void finish(const char* what)
    {
        judge_second_opinions();
        judge_third_opinions();
        printf("%s\n", t.summary(what).c_str());
        EXPECT_EQ(t.failure_count, 0u) << t.summary(what);
    }

    tally t;
    second_opinion opinions[2];
    std::vector<std::vector<uint8_t>> agreed[2];
};

TEST_F(InsnDiff, InstalledElfCode)
{
    const std::vector<const char*> files64 = {
        "/usr/lib/x86_64-linux-gnu/libc.so.6",      "/usr/lib/x86_64-linux-gnu/libm.so.6",
        "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/bin/bash",
        "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/bin/cmake"};
    const std::vector<const char*> files32 = {"/usr/lib32/libc.so.6", "/usr/lib32/libm.so.6",
                                              "/usr/lib32/libstdc++.so.6"};
    constexpr size_t budget = 1u << 20; // bytes of code per mode
    for (int mode = 0; mode < 2; mode++) {
        size_t used = 0;
        for (const char* f : mode ? files64 : files32) {
            for (const auto& sec : insn_corpus::elf_code_sections(f)) {
                const uint8_t* p = sec.bytes.data();
                size_t n = sec.bytes.size();
                for (size_t off = 0; off < n && used < budget; used++) {
                    int len = int(std::min<size_t>(15, n - off));
                    check(p + off, len, sec.x86_64);
                    int z = zydis_length(p + off, len, sec.x86_64);
                    off += z ? size_t(z) : 1;
                }
            }
        }
        // scripts/setup installs these libraries (multilib for the 32-bit ones).
        EXPECT_GT(used, 0u) << (mode ? "no 64-bit" : "no 32-bit") << " code found in the installed files";
    }
    finish("installed ELF code");
}

TEST_F(InsnDiff, LegacyOpcodeSweep)
{
    for (bool x86_64 : {true, false})
        insn_corpus::sweep_legacy(x86_64, [&](const uint8_t* b, int len) { check(b, len, x86_64); });
    finish("legacy opcode sweep");
}

TEST_F(InsnDiff, VexEvexSweep)
{
    for (bool x86_64 : {true, false})
        insn_corpus::sweep_vex(x86_64, [&](const uint8_t* b, int len) { check(b, len, x86_64); });
    finish("VEX/EVEX sweep");
}

TEST_F(InsnDiff, RandomBytes)
{
    std::mt19937_64 rng(0x1dec0de);
    uint8_t buf[15];
    for (int i = 0; i < 400000; i++) {
        for (auto& b : buf)
            b = uint8_t(rng());
        check(buf, 15, i & 1);
    }
    finish("random bytes");
}

// REX2 is newer than the oracles: each REX2 instruction is judged by its REX form (map 0) or its
// REX 0F form (map 1), which must take the same parts.
TEST(InsnRex2, MatchesItsRexForm)
{
    insn_attr_tables_fill();
    uint64_t total = 0, compared = 0, failures = 0;
    std::string first;
    for (uint8_t payload : {0x00, 0x08, 0x45, 0x7f, 0x80, 0x88, 0xc5, 0xff}) {
        bool map1 = payload & 0x80;
        for (int op = 0; op < 256; op++) {
            insn_attr_t a = map1 ? 0 : opcode_attr_primary(uint8_t(op));
            if (inat_prefix_class(a) || inat_escape_id(a) || (map1 && (op == 0x38 || op == 0x3a)))
                continue;
            std::vector<uint8_t> head = {0xd5, payload, uint8_t(op)};
            std::vector<uint8_t> rex = {uint8_t(0x40 | (payload & 0x0f))};
            if (map1)
                rex.push_back(0x0f);
            rex.push_back(uint8_t(op));
            for (uint8_t modrm : {0xc1, 0x00, 0x04, 0x05, 0x44, 0x84, 0x10, 0x38}) {
                uint8_t a_bytes[15], b_bytes[15];
                for (int i = 0; i < 15; i++)
                    a_bytes[i] = b_bytes[i] = uint8_t(0x81 + 17 * i);
                memcpy(a_bytes, head.data(), head.size());
                a_bytes[head.size()] = modrm;
                memcpy(b_bytes, rex.data(), rex.size());
                b_bytes[rex.size()] = modrm;
                if (modrm == 0x04 || modrm == 0x84)
                    a_bytes[head.size() + 1] = b_bytes[rex.size() + 1] = 0x25;
                total++;
                int z = zydis_length(b_bytes, 15, true);
                if (!z)
                    continue; // no REX form to judge by
                insn x, y;
                int rx = x86_decode_instruction(&x, a_bytes, 15, INSN_MODE_64);
                int ry = x86_decode_instruction(&y, b_bytes, 15, INSN_MODE_64);
                if (byte_class(b_bytes, 15, y) != diff_class::none)
                    continue; // e.g. MOV CR/DR with mod != 3
                compared++;
                int extra = map1 ? 0 : 1; // D5 P op against REX op, or REX 0F op
                bool ok = rx == 0 && ry == 0 && y.length == z && x.length == z + extra &&
                          x.modrm.nbytes == y.modrm.nbytes && x.sib.nbytes == y.sib.nbytes &&
                          x.displacement.nbytes == y.displacement.nbytes &&
                          x.immediate1.nbytes == y.immediate1.nbytes && x.immediate2.nbytes == y.immediate2.nbytes &&
                          x.opnd_bytes == y.opnd_bytes;
                if (!ok && failures++ == 0)
                    first =
                        hex(a_bytes, 15) + " against " + hex(b_bytes, 15) + " (zydis length " + std::to_string(z) + ")";
            }
        }
    }
    printf("REX2 through REX forms: %llu encodings, %llu compared\n", (unsigned long long)total,
           (unsigned long long)compared);
    EXPECT_EQ(failures, 0u) << first;
}

} // namespace
