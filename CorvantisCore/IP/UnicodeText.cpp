#include "CorvantisCore/IP/UnicodeText.hpp"

#include <locale.h>
#include <wctype.h>

#include "platform/foundation/UTF8.hpp"

namespace corvantis::unicode {

// A host name that is not UTF-8 is refused, never repaired into another name.
std::optional<std::u32string> decodeUTF8(std::string_view text) {
  return platform::decodeUTF8Scalars(text, platform::UTF8Malformed::refuse);
}

std::string encodeUTF8(std::u32string_view scalars) { return platform::encodeUTF8(scalars); }

std::optional<std::string> lowercased(std::string_view text) {
  auto scalars = decodeUTF8(text);
  if (!scalars) return std::nullopt;
  // The process locale may be "C"; Unicode case tables come with C.UTF-8.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (char32_t& c : *scalars) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    else if (c >= 0x80 && utf8) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
  }
  return encodeUTF8(*scalars);
}

bool isControlOrWhitespace(char32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0xa0)) return true;
  switch (c) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200b;
  }
}

}  // namespace corvantis::unicode
