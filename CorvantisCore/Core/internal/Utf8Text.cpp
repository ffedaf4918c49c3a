#include "CorvantisCore/Core/internal/Utf8Text.hpp"

#include <glib.h>

#include "platform/foundation/UTF8.hpp"

namespace corvantis::internal {

DecodedScalar decodeScalar(std::string_view text, std::size_t offset) {
  const auto decoded = platform::decodeUTF8Scalar(text, offset, platform::UTF8Malformed::replaceEachByte);
  return {decoded.wellFormed ? decoded.scalar : kInvalidScalar, decoded.length};
}

bool isValidUtf8(std::string_view text) { return platform::isValidUTF8(text); }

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
