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

  void check(const uint8_t* b, int len, bool x86_64) {
    outcome o = compare_with_zydis(b, len, x86_64);
    t.add(o, b, len, x86_64);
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
  void judge_second_opinions() {
    for (bool x86_64 : {false, true}) {
      auto& s = opinions[x86_64];
      if (s.insns.empty()) continue;
      std::vector<int> od = objdump_lengths(s.insns, x86_64);
      for (size_t i = 0; i < s.insns.size(); i++) {
        if (od[i] != s.capstone[i]) continue;
        t.second_opinion++;
        uint8_t buf[15] = {};
        memcpy(buf, s.insns[i].data(), s.insns[i].size());
        insn in;
        int ret = x86_decode_instruction(&in, buf, int(s.insns[i].size()), x86_64 ? INSN_MODE_64 : INSN_MODE_32);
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
          if (t.failures.size() < 25) t.failures.push_back((x86_64 ? "64-bit " : "32-bit ") +
                                                            hex(buf, int(s.insns[i].size())) + ": " + o.mismatch);
        }
      }
    }
  }

  void finish(const char* what) {
    judge_second_opinions();
    printf("%s\n", t.summary(what).c_str());
    EXPECT_EQ(t.failure_count, 0u) << t.summary(what);
  }

  tally t;
  second_opinion opinions[2];
};

TEST_F(InsnDiff, InstalledElfCode) {
  const std::vector<const char*> files64 = {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                           "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/bin/bash",
                           "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/bin/cmake"};
  const std::vector<const char*> files32 = {"/usr/lib32/libc.so.6", "/usr/lib32/libm.so.6", "/usr/lib32/libstdc++.so.6"};
  constexpr size_t budget = 1u << 20;  // bytes of code per mode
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
  }
  finish("installed ELF code");
}

TEST_F(InsnDiff, LegacyOpcodeSweep) {
  for (bool x86_64 : {true, false})
    insn_corpus::sweep_legacy(x86_64, [&](const uint8_t* b, int len) { check(b, len, x86_64); });
  finish("legacy opcode sweep");
}

TEST_F(InsnDiff, VexEvexSweep) {
  for (bool x86_64 : {true, false})
    insn_corpus::sweep_vex(x86_64, [&](const uint8_t* b, int len) { check(b, len, x86_64); });
  finish("VEX/EVEX sweep");
}

TEST_F(InsnDiff, RandomBytes) {
  std::mt19937_64 rng(0x1dec0de);
  uint8_t buf[15];
  for (int i = 0; i < 400000; i++) {
    for (auto& b : buf) b = uint8_t(rng());
    check(buf, 15, i & 1);
  }
  finish("random bytes");
}

}  // namespace
