#pragma once

// Base64 for the property-list and JSON layers of this module; kept here because the
// foundation layer sits below CorvantisCore's encodings.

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

} // namespace platform
