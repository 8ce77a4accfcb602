#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Decompressing in place lets the output grow up behind the input still to be read. This measures,
// by inflating the gzip member on the host in small output steps, how far the output ever runs
// ahead of the input consumed: the largest (bytes written - bytes read) over the stream, plus one
// step. False (with the gap of what could be decoded) when the stream does not decode.
constexpr uint32_t inplace_step = 0x1000;

[[nodiscard]] bool measure_inplace_gap(const std::vector<uint8_t>& gzip, uint64_t& gap, std::string& error);
