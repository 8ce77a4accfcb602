// Instruction corpora for the differential tests: code sections of installed ELF files, a
// structured sweep of the opcode space and random byte strings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace insn_corpus {

// Executable sections of an ELF file (32- or 64-bit); empty when it is not a readable ELF.
struct code {
    std::vector<uint8_t> bytes;
    bool x86_64 = true;
};
std::vector<code> elf_code_sections(const std::string& path);

// Calls visit(bytes, len) for every encoding of the structured sweep in the given mode.
using visitor = std::function<void(const uint8_t*, int)>;
void sweep_legacy(bool x86_64, const visitor& visit);
void sweep_vex(bool x86_64, const visitor& visit);

} // namespace insn_corpus
