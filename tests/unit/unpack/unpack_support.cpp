#include "tests/unit/unpack/unpack_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lib/boot_heap.h"

std::vector<std::string> reported;
std::string last_fatal;

void record_error(const char* message) { reported.emplace_back(message); }

void reset_unpack_state() {
  boot_heap_start = boot_heap_end = boot_heap_next = nullptr;
  boot_heap_live = 0;
  reported.clear();
  last_fatal.clear();
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<uint8_t>& testkernel_elf() {
  static const std::vector<uint8_t> elf = read_file(TESTKERNEL_ELF);
  return elf;
}

const payload_result& testkernel_payload() {
  static const payload_result result = [] {
    payload_result r;
    std::string error;
    if (!build_payload(testkernel_elf(), {}, r, error)) throw std::runtime_error(error);
    return r;
  }();
  return result;
}

uint64_t reserved_size(uint64_t image_length, uint64_t memory_size) {
  uint64_t n = image_length > memory_size ? image_length : memory_size;
  return (n + 0x1fffff) & ~uint64_t(0x1fffff);
}
