#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

// Little-endian stores and loads into a file buffer; the caller has sized the buffer.
template <typename T> void put_le(std::vector<uint8_t>& file, uint32_t offset, T value)
{
    std::memcpy(file.data() + offset, &value, sizeof(T));
}

template <typename T> [[nodiscard]] T get_le(const std::vector<uint8_t>& file, uint32_t offset)
{
    T value{};
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}
