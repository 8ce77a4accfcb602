#pragma once
#include <cstddef>
#include <cstdint>

// The image's checksum word: CRC-32 (reflected polynomial 0xEDB88320, initial value all ones)
// without the final inversion, i.e. the bitwise complement of the standard CRC-32.
[[nodiscard]] uint32_t image_checksum(const uint8_t* data, size_t size);
