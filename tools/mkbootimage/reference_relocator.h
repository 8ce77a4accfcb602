// Independent reference for the tests: places the kernel's segments and computes every relocated
// field afresh from the ELF's RELA entries (symbol value and addend) for a given displacement,
// without the payload's lists.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// out: the kernel as it runs, from its first byte, kernel_memory_size bytes (zero-filled beyond
// the segments' file bytes). displacement: virtual placement minus the link-time one.
[[nodiscard]] bool reference_relocate(const std::vector<uint8_t>& elf, int64_t displacement, std::vector<uint8_t>& out,
                                      std::string& error);
