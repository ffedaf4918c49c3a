// Small text chores of the key and certificate readers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvantis::crypto {

bool isValidUTF8(std::span<const std::uint8_t> bytes);
inline bool isValidUTF8(std::string_view text) {
  return isValidUTF8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// One U+FFFD per maximal ill-formed subpart.
std::string decodingUTF8Lossy(std::span<const std::uint8_t> bytes);

// White space and line breaks, ASCII and Unicode, at both ends of valid UTF-8 text.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);
// The same characters removed wherever they stand.
std::string removingWhitespaceAndNewlines(std::string_view text);

}  // namespace corvantis::crypto
