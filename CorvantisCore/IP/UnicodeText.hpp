// UTF-8 to code points and back, and Unicode lower-casing, for host names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::unicode {

// Nothing for malformed UTF-8 (overlong forms, surrogates, values above U+10FFFF).
std::optional<std::u32string> decodeUTF8(std::string_view text);
std::string encodeUTF8(std::u32string_view scalars);
// Simple (one-to-one) lower-case mapping; nothing for malformed UTF-8.
std::optional<std::string> lowercased(std::string_view text);
// ASCII and C1 control characters and Unicode white space.
bool isControlOrWhitespace(char32_t scalar);

}  // namespace corvantis::unicode
