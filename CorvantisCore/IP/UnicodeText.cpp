#include "CorvantisCore/IP/UnicodeText.hpp"

#include <locale.h>
#include <wctype.h>

namespace corvantis::unicode {

std::optional<std::u32string> decodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t value;
    if (lead < 0x80) { length = 1; value = lead; }
    else if ((lead & 0xe0) == 0xc0) { length = 2; value = lead & 0x1f; }
    else if ((lead & 0xf0) == 0xe0) { length = 3; value = lead & 0x0f; }
    else if ((lead & 0xf8) == 0xf0) { length = 4; value = lead & 0x07; }
    else return std::nullopt;
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t j = 1; j < length; ++j) {
      unsigned char next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      value = value << 6 | (next & 0x3f);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
    out.push_back(value);
    i += length;
  }
  return out;
}

std::string encodeUTF8(std::u32string_view scalars) {
  std::string out;
  for (char32_t c : scalars) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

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
