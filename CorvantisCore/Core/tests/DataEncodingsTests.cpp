#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorvantisCore/Core/DataEncodings.hpp"

namespace corvantis {
namespace {

Data ascii(std::string_view text) { return Data(text.begin(), text.end()); }

Data bytes(std::initializer_list<int> values) {
  Data data;
  for (int v : values) data.push_back(static_cast<std::uint8_t>(v));
  return data;
}

TEST(HexString, UpperCaseTwoDigitsPerByte) {
  EXPECT_EQ(hexString(bytes({0x00, 0xAB, 0x0F})), "00AB0F");
  EXPECT_EQ(hexString(bytes({0xFF, 0x10, 0x9c})), "FF109C");
  EXPECT_EQ(hexString(Data{}), "");
}

TEST(Utf8String, DecodesOnlyValidUtf8) {
  EXPECT_EQ(utf8String(ascii("hello")), "hello");
  EXPECT_EQ(utf8String(bytes({0xC3, 0xA9})), "\xC3\xA9");
  EXPECT_EQ(utf8String(Data{}), "");
  const std::vector<Data> invalid = {
      bytes({0xC3, 0x28}),              // bad continuation
      bytes({0xC0, 0xAF}),              // overlong "/"
      bytes({0xED, 0xA0, 0x80}),        // surrogate
      bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
      bytes({0xE2, 0x82}),              // cut short
  };
  for (const auto& data : invalid) {
    SCOPED_TRACE(hexString(data));
    EXPECT_EQ(utf8String(data), std::nullopt);
  }
}

TEST(Base32, EncodesRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base32EncodedString(ascii(plain)), encoded);
    EXPECT_EQ(fromBase32Encoded(encoded), ascii(plain));
  }
}

TEST(Base32, DecodesWithOrWithoutPaddingInEitherCase) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mzxw6ytboi======", "foobar"},
      {"MZXW6YTBOI", "foobar"},
      {"MZXW6YTBOI=", "foobar"},
      {"MZXW6YTBOI====", "foobar"},
      {"MzXw6yTbOi", "foobar"},
      {"MZXW6YQ", "foob"},
      {"MZ", "f"},  // leftover bits of the last character need not be zero
      {"MZXW6YTBOI==", std::nullopt},
      {"MZXW6YTBOI=====", std::nullopt},
      {"MZXW6YTBO", std::nullopt},   // remainder 1
      {"MZX", std::nullopt},         // remainder 3
      {"MZXW6Y", std::nullopt},      // remainder 6
      {"MZXW6YTBOI ======", std::nullopt},
      {"MZXW6YTBOI======\n", std::nullopt},
      {"MZXW=6YTBOI", std::nullopt},
      {"MZXW6YTB01", std::nullopt},  // 0 and 1 are not Base32 digits
      {"MZXW6YT\xC3\x89", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto decoded = fromBase32Encoded(text);
    if (expected) {
      EXPECT_EQ(decoded, ascii(*expected));
    } else {
      EXPECT_EQ(decoded, std::nullopt);
    }
  }
  auto empty = fromBase32Encoded("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Base32, RoundTripsEveryGroupLength) {
  Data data;
  for (int length = 0; length < 23; ++length) {
    SCOPED_TRACE(length);
    const std::string text = base32EncodedString(data);
    EXPECT_EQ(text.size() % 8, 0u);
    EXPECT_EQ(fromBase32Encoded(text), data);
    data.push_back(static_cast<std::uint8_t>(0xF7 - length * 13));
  }
}

// The cases of the URL-safe form are platform/foundation's; these show that both directions reach it.
TEST(Base64URLSafe, EncodesWithoutPaddingAndDecodesBothAlphabets) {
  EXPECT_EQ(base64URLSafeEncodedString(bytes({0xFB, 0xFF})), "-_8");
  EXPECT_EQ(fromBase64URLSafeEncoded("+/8="), bytes({0xFB, 0xFF}));
  EXPECT_EQ(fromBase64URLSafeEncoded("Zm9v Yg"), std::nullopt);
}

TEST(Base64Lines, CutsIntoLinesWithAChosenSeparator) {
  const Data fortyEight(48, 0x00);
  const Data fortyNine(49, 0x00);
  EXPECT_EQ(base64EncodedStringWithSeparateLines(fortyEight), std::string(64, 'A'));
  EXPECT_EQ(base64EncodedStringWithSeparateLines(fortyNine), std::string(64, 'A') + "\nAA==");
  EXPECT_EQ(base64EncodedStringWithSeparateLines(Data{}), "");

  struct Case {
    std::int64_t lineLength;
    std::string separator;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {4, "\r\n", "Zm9v\r\nYmFy"},
      {3, "|", "Zm9|vYm|Fy"},
      {8, "\n", "Zm9vYmFy"},
      {100, "\n", "Zm9vYmFy"},
      {1, "", "Zm9vYmFy"},
      {0, "\n", ""},
      {-1, "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lineLength);
    EXPECT_EQ(base64EncodedStringWithSeparateLines(ascii("foobar"), c.lineLength, c.separator),
              c.expected);
  }
}

TEST(EncodingCharacterSets, HoldOnlyTheUpperCaseAlphabets) {
  EXPECT_EQ(hexCharacterSet().size(), 16u);
  EXPECT_TRUE(hexCharacterSet().contains(U'F'));
  EXPECT_FALSE(hexCharacterSet().contains(U'f'));
  EXPECT_EQ(base32CharacterSet().size(), 32u);
  EXPECT_TRUE(base32CharacterSet().contains(U'7'));
  EXPECT_FALSE(base32CharacterSet().contains(U'a'));
  EXPECT_FALSE(base32CharacterSet().contains(U'='));
  EXPECT_FALSE(base32CharacterSet().contains(U'1'));
}

}  // namespace
}  // namespace corvantis
