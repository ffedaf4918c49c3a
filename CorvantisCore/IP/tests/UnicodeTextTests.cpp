#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CorvantisCore/IP/UnicodeText.hpp"

namespace unicode = corvantis::unicode;

namespace {

// Host names that are not UTF-8 are refused as a whole, never repaired.
TEST(HostNameUnicode, RefusesMalformedUTF8) {
  const std::pair<std::string, std::optional<std::u32string>> cases[] = {
      {"b\xC3\xBC" "cher\xF0\x9F\x98\x80", U"b\u00FCcher\U0001F600"},
      {"", U""},
      {"a\xE2\x82" "b", std::nullopt},      // cut short
      {"a\xF0\x9F\x98", std::nullopt},      // cut short at the end
      {"\xC0\xAF", std::nullopt},           // overlong "/"
      {"\xE0\x80\xAF", std::nullopt},       // overlong, three bytes
      {"\xED\xA0\x80", std::nullopt},       // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},   // above U+10FFFF
      {"\x80", std::nullopt},               // stray continuation byte
  };
  for (const auto& [bytes, scalars] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(unicode::decodeUTF8(bytes), scalars);
    EXPECT_EQ(unicode::lowercased(bytes).has_value(), scalars.has_value());
    if (scalars) EXPECT_EQ(unicode::encodeUTF8(*scalars), bytes);
  }
}

}  // namespace
