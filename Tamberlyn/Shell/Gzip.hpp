// Gzip compression and zlib or gzip decompression through zlib's stream interface, for the
// security-key requests and answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamberlyn {

// One gzip member (header, deflate data at level 9, trailer); nothing when zlib fails.
std::optional<std::vector<std::uint8_t>> gzipCompress(const std::vector<std::uint8_t>& data);

// The first zlib or gzip member inflated (the header is detected; bytes after the member are
// ignored). Nothing for raw deflate, a truncated or corrupt member, empty input, or when the
// output would grow past `limit` bytes.
std::optional<std::vector<std::uint8_t>> gzipDecompress(const std::vector<std::uint8_t>& data,
                                                        std::optional<std::size_t> limit = std::nullopt);

} // namespace tamberlyn
