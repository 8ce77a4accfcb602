// Differential checking of the decoder against installed decoders: zydis is the primary oracle,
// capstone and objdump give second opinions where zydis rejects an encoding.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "coco/insn/insn.h"

namespace insn_oracle {

// Where the decoder differs from hardware by design, or an oracle cannot judge; every other
// difference fails the comparison.
enum class diff_class {
    none,
    fifth_legacy_prefix,  // more than four distinct legacy prefixes: the fifth ends the scan
    forced_emulation,     // the hypervisor's UD2-based prefix, which hardware does not know
    force64_operand_size, // bit 16 sets the operand size to 8 even with a 66 prefix
    no_validity_checking, // zydis rejects the encoding; the decoder checks only its tables
    mandatory_66,         // 66 selects the instruction, not the operand size
    fixed_operand_width,  // the instruction's operand width does not follow the prefixes
    xop_encoding,         // AMD XOP (8F with map >= 8), outside the decoder's encodings
    amd3dnow_suffix,      // 3DNow! opcode suffix, decoded as an 8-bit immediate
    shared_row,           // one row for a legacy and an EVEX instruction: 66/F2 0F 78 describe the
                          // EVEX forms, not extrq/insertq Ib, Ib; 0F 78/79 keep vmread's 64-bit default
    knc_mask_branch,      // VEX 0F 84/85 of one coprocessor family only
    mvex_encoding,        // 62 with bit 2 of its second payload byte clear (MVEX), not EVEX
    last_prefix_rule,     // variants follow the last legacy prefix; hardware lets F3/F2 win over 66
                          // and finds 66/F3/F2 wherever they stand among the prefixes
    fixed_address_width,  // the instruction ignores 67 (its address width does not follow the prefix)
    mov_crdr_mod,         // MOV to/from CR/DR: hardware ignores ModRM.mod, the decoder reads a displacement
    count,
};
const char* diff_class_name(diff_class c);

// The outcome of one comparison; mismatch is empty when the decoder agrees (or a class applies).
struct outcome {
    diff_class filtered = diff_class::none;
    bool compared = false; // zydis accepted it and every checked field was compared
    std::string mismatch;
};

struct tally {
    uint64_t total = 0, compared = 0, second_opinion = 0, third_opinion = 0, third_disagrees = 0;
    uint64_t by_class[int(diff_class::count)] = {};
    std::vector<std::string> failures; // one example of each kind of mismatch, for the test output
    std::set<std::string> kinds;
    uint64_t failure_count = 0;
    void add(const outcome& o, const uint8_t* bytes, int len, bool x86_64);
    std::string summary(const char* what) const;
};

// Compares the decoder with zydis for the instruction at bytes (buf_len readable bytes).
outcome compare_with_zydis(const uint8_t* bytes, int buf_len, bool x86_64);

// Length by zydis, or 0 when it rejects the bytes; used to walk instruction streams.
int zydis_length(const uint8_t* bytes, int buf_len, bool x86_64);

// Classes judged from the bytes and the decoder's own record, before any oracle is asked.
diff_class byte_class(const uint8_t* bytes, int buf_len, const insn& in);

// Capstone's length of the instruction, or 0 when capstone rejects it.
int capstone_length(const uint8_t* bytes, int buf_len, bool x86_64);

// objdump's lengths for a batch of instructions, each in its own 32-byte slot padded with NOPs;
// 0 for a slot objdump marks as bad.
std::vector<int> objdump_lengths(const std::vector<std::vector<uint8_t>>& insns, bool x86_64);

// The LLVM decoder's lengths (llvm-mc assembles the bytes, llvm-objdump decodes them); 0 where it rejects
// the slot's first bytes.
std::vector<int> llvm_mc_lengths(const std::vector<std::vector<uint8_t>>& insns, bool x86_64);

std::string hex(const uint8_t* bytes, int len);

} // namespace insn_oracle
