#include <gtest/gtest.h>

#include <string>

#include "CorvantisCore/Configuration/UnicodeCharacterSet.hpp"

namespace text = corvantis::unicode_text;

namespace {

// The configuration reader refuses text that is not UTF-8; where it walks text anyway, each byte
// that starts no valid sequence is one U+FFFD of length 1.
TEST(UnicodeText, MalformedBytesDecodeAsOneReplacementEach) {
  struct Case {
    std::string bytes;
    bool valid;
    std::u32string scalars;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xF0\x9F\x98\x80", true, U"a\u00E9\U0001F600"},
      {"\xEF\xBF\xBD", true, U"\uFFFD"},
      {"a\xE2\x82" "b", false, U"a\uFFFD\uFFFDb"},              // cut short
      {"a\xF0\x9F\x98", false, U"a\uFFFD\uFFFD\uFFFD"},          // cut short at the end
      {"\xC0\xAF", false, U"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xE0\x80\xAF", false, U"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
      {"\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80z", false, U"\uFFFDz"},                              // stray continuation byte
      {"\xFE\xFF", false, U"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(text::isValidUTF8(c.bytes), c.valid);
    EXPECT_EQ(text::decode(c.bytes), c.scalars);
    std::u32string walked;
    for (std::size_t i = 0; i < c.bytes.size();) {
      char32_t scalar = 0;
      i += text::decodeScalar(c.bytes, i, scalar);
      walked += scalar;
    }
    EXPECT_EQ(walked, c.scalars);
    if (c.valid) EXPECT_EQ(text::encode(c.scalars), c.bytes);
  }
}

}  // namespace
