// One-shot message digests of byte strings, as raw bytes and as upper-case hexadecimal text
// without separators. None of them can fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

Data sha1Digest(std::span<const std::uint8_t> data);
Data sha256Digest(std::span<const std::uint8_t> data);
Data sha384Digest(std::span<const std::uint8_t> data);
Data sha512Digest(std::span<const std::uint8_t> data);
Data md5Digest(std::span<const std::uint8_t> data);

std::string sha1HexDigest(std::span<const std::uint8_t> data);
std::string sha256HexDigest(std::span<const std::uint8_t> data);
std::string sha384HexDigest(std::span<const std::uint8_t> data);
std::string sha512HexDigest(std::span<const std::uint8_t> data);
std::string md5HexDigest(std::span<const std::uint8_t> data);

}  // namespace corvantis::crypto
