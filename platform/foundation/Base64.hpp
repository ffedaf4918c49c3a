#pragma once

// Base64 for the property-list and JSON layers of this module, and the URL-safe form that
// CorvantisCore's encodings and the OpenVPN adapter share; kept here because the foundation
// layer sits below both.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string base64Encode(std::span<const std::uint8_t> bytes);

// Standard alphabet with padding; white space anywhere is skipped. Nothing for any other
// character, bad padding or a length that is not a whole number of groups.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

// Standard Base64 with "-" for "+", "_" for "/" and no "=".
std::string base64URLSafeEncode(std::span<const std::uint8_t> bytes);
// Takes either alphabet, with or without padding; nothing for any other character (white space
// included), for "=" anywhere but at the end, or for a last group of a single character.
std::optional<std::vector<std::uint8_t>> base64URLSafeDecode(std::string_view text);

} // namespace platform
