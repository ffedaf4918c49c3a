// UTF-8 walking shared by the string helpers, encodings and random text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvantis::internal {

// Marks a byte that does not start a valid UTF-8 sequence; no character set holds it.
inline constexpr char32_t kInvalidScalar = 0xFFFFFFFF;

struct DecodedScalar {
  char32_t scalar;    // kInvalidScalar for a malformed byte
  std::size_t length;  // bytes taken, at least 1
};

// Decodes the scalar at `offset` (which must be inside `text`); rejects overlong forms,
// surrogates and values above U+10FFFF, taking one byte for them.
DecodedScalar decodeScalar(std::string_view text, std::size_t offset);

bool isValidUtf8(std::string_view text);

// Splits text into user-perceived characters: a base with its combining marks, variation
// selectors, emoji modifiers and joiner sequences, CR LF, and pairs of regional indicators.
std::vector<std::string_view> splitCharacters(std::string_view text);

}  // namespace corvantis::internal
