#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvantisCore/Core/CharacterSet.hpp"
#include "CorvantisCore/Core/StringHelpers.hpp"
#include "CorvantisCore/Core/internal/Utf8Text.hpp"

namespace corvantis {
namespace {

// Each byte that starts no valid sequence is a scalar of its own that no set holds, not U+FFFD:
// a set made from text with U+FFFD in it never matches broken bytes.
TEST(Utf8Text, MalformedBytesAreSingleScalarsOutsideEverySet) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<std::string> characters;
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA9" "b", true, {"a", "\xC3\xA9", "b"}},
      {"\xEF\xBF\xBD", true, {"\xEF\xBF\xBD"}},                      // U+FFFD itself
      {"a\xE2\x82" "b", false, {"a", "\xE2", "\x82", "b"}},         // cut short
      {"\xF0\x9F\x98", false, {"\xF0", "\x9F", "\x98"}},             // cut short at the end
      {"\xC0\xAF", false, {"\xC0", "\xAF"}},                         // overlong "/"
      {"\xED\xA0\x80", false, {"\xED", "\xA0", "\x80"}},             // surrogate
      {"\xF4\x90\x80\x80", false, {"\xF4", "\x90", "\x80", "\x80"}},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::isValidUtf8(c.text), c.valid);
    const auto split = internal::splitCharacters(c.text);
    EXPECT_EQ(std::vector<std::string>(split.begin(), split.end()), c.characters);
    const std::size_t firstByteAbove127 = c.text.find_first_not_of("ab");
    const auto decoded = internal::decodeScalar(c.text, firstByteAbove127);
    EXPECT_EQ(decoded.scalar == internal::kInvalidScalar, !c.valid);
    if (!c.valid) EXPECT_EQ(decoded.length, 1u);
  }
  const auto replacement = CharacterSet::fromCharactersIn("\xEF\xBF\xBD\xFF");
  EXPECT_EQ(replacingCharacters("a\xFF\xEF\xBF\xBD\xE2\x82", replacement, "_"), "a\xFF_\xE2\x82");
}

}  // namespace
}  // namespace corvantis
