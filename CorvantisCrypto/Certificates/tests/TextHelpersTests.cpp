/*
 * Pins how the text helpers judge and repair UTF-8, and which characters they treat as whitespace,
 * with some outside ASCII among them.
 */
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"

#include <gtest/gtest.h>

#include "tests/support/CertificateTestSupport.hpp"

namespace corvantis::crypto {
namespace {

TEST(TextHelpersTest, UTF8ValidityAndReplacement) {
  struct Case {
    std::string hexBytes;
    bool valid;
    std::string lossy;
  };
  // Each maximal broken part becomes one replacement character. In e282 both bytes begin a valid
  // three-byte sequence, so they give one; in eda080 the a0 may not follow ed, so the three bytes
  // give one each.
  const Case cases[] = {
      {"414243", true, "ABC"},
      {"c3bc", true, "\u00fc"},
      {"f09f9880", true, "\U0001F600"},
      {"ff", false, "\uFFFD"},
      {"c0af", false, "\uFFFD\uFFFD"},            // overlong
      {"eda080", false, "\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"e282", false, "\uFFFD"},                  // cut short: one maximal subpart
      {"41e28241", false, "A\uFFFDA"},
      {"f4908080", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hexBytes);
    const auto bytes = test::unhex(c.hexBytes);
    EXPECT_EQ(isValidUTF8(bytes), c.valid);
    EXPECT_EQ(decodingUTF8Lossy(bytes), c.lossy);
  }
}

TEST(TextHelpersTest, WhitespaceAndNewlines) {
  EXPECT_EQ(trimmingWhitespaceAndNewlines(" \t\r\n a b \n"), "a b");
  // A no-break space, a line separator and an ideographic space count as whitespace as well.
  EXPECT_EQ(trimmingWhitespaceAndNewlines("\u00a0\u2028x\u3000"), "x");
  EXPECT_EQ(trimmingWhitespaceAndNewlines("  \n "), "");
  // Unlike trimming, removal also takes out whitespace between letters.
  EXPECT_EQ(removingWhitespaceAndNewlines(" a\r\nb\tc\u00a0d "), "abcd");
}

}  // namespace
}  // namespace corvantis::crypto
