// One-shot message digests of byte strings, as raw bytes and as upper-case hexadecimal text
// without separators. None of them can fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvantis::crypto {

std::vector<std::uint8_t> sha1Digest(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha256Digest(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha384Digest(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha512Digest(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> md5Digest(std::span<const std::uint8_t> data);

std::string sha1HexDigest(std::span<const std::uint8_t> data);
std::string sha256HexDigest(std::span<const std::uint8_t> data);
std::string sha384HexDigest(std::span<const std::uint8_t> data);
std::string sha512HexDigest(std::span<const std::uint8_t> data);
std::string md5HexDigest(std::span<const std::uint8_t> data);

}  // namespace corvantis::crypto
