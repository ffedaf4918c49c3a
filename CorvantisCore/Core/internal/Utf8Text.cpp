#include "CorvantisCore/Core/internal/Utf8Text.hpp"

#include <glib.h>

namespace corvantis::internal {

DecodedScalar decodeScalar(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {kInvalidScalar, 1};
  }
  if (offset + length > text.size()) return {kInvalidScalar, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if ((next & 0xC0) != 0x80) return {kInvalidScalar, 1};
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kInvalidScalar, 1};
  }
  return {value, length};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = decodeScalar(text, offset);
    if (decoded.scalar == kInvalidScalar) return false;
    offset += decoded.length;
  }
  return true;
}

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Scalars that never start a character of their own.
bool extendsPrevious(char32_t c) {
  if (c == kInvalidScalar) return false;
  if (c == kZeroWidthJoiner) return true;
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0xE0100 && c <= 0xE01EF) return true;  // variation selectors supplement
  if (c >= 0x1F3FB && c <= 0x1F3FF) return true;  // emoji skin-tone modifiers
  if (c >= 0xE0020 && c <= 0xE007F) return true;  // emoji tag sequences
  return g_unichar_ismark(static_cast<gunichar>(c));
}

}  // namespace

std::vector<std::string_view> splitCharacters(std::string_view text) {
  std::vector<std::string_view> characters;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    auto current = decodeScalar(text, offset);
    offset += current.length;

    if (current.scalar == '\r' && offset < text.size() && text[offset] == '\n') {
      ++offset;
    } else if (isRegionalIndicator(current.scalar) && offset < text.size()) {
      const auto next = decodeScalar(text, offset);
      if (isRegionalIndicator(next.scalar)) offset += next.length;
    }

    // Control characters (CR LF included) take no marks.
    const bool isControl = current.scalar < 0x20 || current.scalar == 0x7F;
    bool joined = false;
    while (!isControl && offset < text.size()) {
      const auto next = decodeScalar(text, offset);
      if (joined) {
        // The scalar after a joiner belongs to the same character.
        if (next.scalar == kInvalidScalar) break;
        offset += next.length;
        joined = false;
        continue;
      }
      if (!extendsPrevious(next.scalar)) break;
      offset += next.length;
      joined = next.scalar == kZeroWidthJoiner;
    }
    characters.push_back(text.substr(start, offset - start));
  }
  return characters;
}

}  // namespace corvantis::internal
