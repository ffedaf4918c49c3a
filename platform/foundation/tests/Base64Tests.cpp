#include "platform/foundation/Base64.hpp"

#include <gtest/gtest.h>

using namespace platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(std::string_view text) { return {text.begin(), text.end()}; }

} // namespace

// The form of property lists and JSON data: white space anywhere is skipped, padding is required.
TEST(Base64, EncodesPaddedAndDecodesSkippingWhiteSpace)
{
    const std::vector<std::pair<Bytes, std::string>> encodings = {
        {{}, ""},
        {ascii("f"), "Zg=="},
        {ascii("fo"), "Zm8="},
        {ascii("foo"), "Zm9v"},
        {ascii("foobar"), "Zm9vYmFy"},
        {{0xFB, 0xFF}, "+/8="},
    };
    for (const auto& [bytes, text] : encodings) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64Encode(bytes), text);
        EXPECT_EQ(base64Decode(text), bytes);
    }

    const std::vector<std::pair<std::string, std::optional<Bytes>>> decodings = {
        {" Zm9v\r\nYg\t=\n= ", ascii("foob")},
        {"\n", Bytes{}},
        {"Zm9vYg", std::nullopt},
        {"Zm9vYg=", std::nullopt},
        {"Zm9vYg===", std::nullopt},
        {"Zm9vYmFy=", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Zg=a", std::nullopt},
        {"Zm9-", std::nullopt},
        {"Zm9_", std::nullopt},
        {"Zm9v*", std::nullopt},
        {"Zm9v\f", std::nullopt},
        {"Zm9v\v", std::nullopt},
        {"Zm9v\xC3\xA9", std::nullopt},
    };
    for (const auto& [text, expected] : decodings) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64Decode(text), expected);
    }
}

TEST(Base64URLSafe, EncodesWithoutPaddingAndDecodesStrictlyInEitherAlphabet)
{
    const std::vector<std::pair<Bytes, std::string>> encodings = {
        {{0xFB, 0xFF}, "-_8"},
        {ascii("foobar"), "Zm9vYmFy"},
        {ascii("fooba"), "Zm9vYmE"},
        {{}, ""},
    };
    for (const auto& [bytes, text] : encodings) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64URLSafeEncode(bytes), text);
        EXPECT_EQ(base64URLSafeDecode(text), bytes);
    }

    // Unlike base64Decode, no white space and no character of neither alphabet; padding may be
    // left out, in whole or in part.
    const std::vector<std::pair<std::string, std::optional<Bytes>>> decodings = {
        {"-_8=", Bytes{0xFB, 0xFF}},
        {"+/8", Bytes{0xFB, 0xFF}},
        {"+/8=", Bytes{0xFB, 0xFF}},
        {"-/8", Bytes{0xFB, 0xFF}},
        {"Zm9vYg", ascii("foob")},
        {"Zm9vYg=", ascii("foob")},
        {"Zm9vYg==", ascii("foob")},
        {"A", std::nullopt},
        {"Zm9vY", std::nullopt},
        {"Zm9vYg===", std::nullopt},
        {"Zm9vYmFy=", std::nullopt},
        {"Zm9v Yg", std::nullopt},
        {"Zm9v\nYmFy", std::nullopt},
        {"Zm=vYg", std::nullopt},
        {"Zm9vYg*", std::nullopt},
        {"Zm9v\xC3\xA9", std::nullopt},
    };
    for (const auto& [text, expected] : decodings) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64URLSafeDecode(text), expected);
    }
}

// What each option changes, on one text each; the named forms above and the callers' own tests
// cover the rest.
TEST(Base64, DecodingOptionsEachChangeOneRule)
{
    using A = Base64Alphabet;
    using P = Base64Padding;
    using S = Base64Skipping;
    struct Case {
        const char* text;
        Base64Decoding decoding;
        std::optional<Bytes> expected;
    };
    const Bytes fb{0xFB, 0xFF};
    const std::vector<Case> cases = {
        {"+/8=", {A::standard, P::required, S::nothing}, fb},
        {"-_8=", {A::standard, P::required, S::nothing}, std::nullopt},
        {"-_8=", {A::urlSafe, P::required, S::nothing}, fb},
        {"+/8=", {A::urlSafe, P::required, S::nothing}, std::nullopt},
        {"-/8=", {A::either, P::required, S::nothing}, fb},
        {"+/8", {A::standard, P::required, S::nothing}, std::nullopt},
        {"+/8", {A::standard, P::optional, S::nothing}, fb},
        {"+/8", {A::standard, P::none, S::nothing}, fb},
        {"+/8=", {A::standard, P::none, S::nothing}, std::nullopt},
        {"+/\n8=", {A::standard, P::required, S::nothing}, std::nullopt},
        {"+/\n8=", {A::standard, P::required, S::whitespace}, fb},
        {"+/*8=", {A::standard, P::required, S::whitespace}, std::nullopt},
        {"+/*8=", {A::standard, P::required, S::outsideAlphabet}, fb},
        {"-_8=", {A::standard, P::required, S::outsideAlphabet}, std::nullopt},  // "8=" alone is not whole
        {"+/8=*", {A::standard, P::required, S::outsideAlphabet}, fb},
        {"+/8=*A", {A::standard, P::required, S::outsideAlphabet}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Decode(c.text, c.decoding), c.expected);
    }
    EXPECT_EQ(base64Encode(fb, A::urlSafe, P::required), "-_8=");
    EXPECT_EQ(base64Encode(fb, A::standard, P::none), "+/8");
}
