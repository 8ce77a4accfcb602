// Writes the incompressible bulk data of the big test kernel: the xorshift stream the kernel checks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_bulk OUTPUT BYTES\n");
    return 2;
  }
  uint64_t size = std::strtoull(argv[2], nullptr, 0) & ~uint64_t(7);
  std::vector<uint8_t> data(size);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (uint64_t off = 0; off < size; off += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (int i = 0; i < 8; i++) data[off + i] = uint8_t(state >> (8 * i));
  }
  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
