#include "platform/foundation/Base64.hpp"

#include <gtest/gtest.h>

using namespace platform;

namespace {

std::vector<std::uint8_t> ascii(std::string_view text) { return {text.begin(), text.end()}; }

} // namespace

TEST(Base64URLSafe, EncodesWithoutPaddingAndDecodesStrictlyInEitherAlphabet)
{
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> encodings = {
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

    // Unlike base64Decode, no white space and no character of neither alphabet.
    const std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> decodings = {
        {"-_8=", std::vector<std::uint8_t>{0xFB, 0xFF}},
        {"+/8", std::vector<std::uint8_t>{0xFB, 0xFF}},
        {"Zm9vYg", ascii("foob")},
        {"A", std::nullopt},
        {"Zm9vY", std::nullopt},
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
