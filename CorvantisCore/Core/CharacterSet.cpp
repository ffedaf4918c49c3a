#include "CorvantisCore/Core/CharacterSet.hpp"

#include "CorvantisCore/Core/internal/Utf8Text.hpp"

namespace corvantis {

CharacterSet CharacterSet::fromCharactersIn(std::string_view characters) {
  CharacterSet set;
  for (std::size_t offset = 0; offset < characters.size();) {
    const auto decoded = internal::decodeScalar(characters, offset);
    if (decoded.scalar != internal::kInvalidScalar) set.scalars_.insert(decoded.scalar);
    offset += decoded.length;
  }
  return set;
}

const CharacterSet& CharacterSet::whitespacesAndNewlines() {
  static const CharacterSet set = [] {
    CharacterSet s;
    for (char32_t c = 0x09; c <= 0x0D; ++c) s.scalars_.insert(c);
    for (char32_t c = 0x2000; c <= 0x200A; ++c) s.scalars_.insert(c);
    for (char32_t c : {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
      s.scalars_.insert(c);
    }
    return s;
  }();
  return set;
}

}  // namespace corvantis
