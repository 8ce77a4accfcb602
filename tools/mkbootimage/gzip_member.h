// One gzip member: header (FLG 0 or FNAME, MTIME 0, XFL 2, OS 3), raw DEFLATE at the best
// compression, trailer with CRC-32 and ISIZE.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// file_name empty: no FNAME field. False (with a message) when the compressor fails.
[[nodiscard]] bool gzip_compress(const std::vector<uint8_t>& data, const std::string& file_name,
                                 std::vector<uint8_t>& out, std::string& error);

constexpr size_t GZIP_HEADER_SIZE = 10;

// libdeflate's strongest level: every boot reads the payload, the image is built once, and any
// DEFLATE decoder reads the stream the same way whatever the level.
constexpr int PAYLOAD_COMPRESSION_LEVEL = 12;
