#include "platform/foundation/UTF8.hpp"

#include <gtest/gtest.h>

using namespace platform;

namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";

std::string replaced(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto piece : pieces) out += piece;
    return out;
}

} // namespace

// The two ways of replacing differ only where an ill-formed sequence has a well-formed start
// longer than one byte (a cut-short sequence); overlong forms, surrogates and values above
// U+10FFFF are bad at their second byte already.
TEST(UTF8, DecodesRefusingOrReplacingPerSubpartOrPerByte)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string eachSubpart;
        std::string eachByte;
    };
    const std::vector<Case> cases = {
        {"ASCII and every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"the edges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"U+FFFD itself", std::string(R), std::string(R), std::string(R)},
        {"cut short", "a\xE2\x82z", replaced({"a", R, "z"}), replaced({"a", R, R, "z"})},
        {"cut short at the end", "a\xF0\x9F\x98", replaced({"a", R}), replaced({"a", R, R, R})},
        {"two cut short", "\xF0\x9F\xE2\x82", replaced({R, R}), replaced({R, R, R, R})},
        {"bad continuation", "\xC3(", replaced({R, "("}), replaced({R, "("})},
        {"overlong, two bytes", "\xC0\xAF", replaced({R, R}), replaced({R, R})},
        {"overlong, three bytes", "\xE0\x80\xAF", replaced({R, R, R}), replaced({R, R, R})},
        {"overlong, four bytes", "\xF0\x80\x80\xAF", replaced({R, R, R, R}), replaced({R, R, R, R})},
        {"surrogate", "\xED\xA0\x80", replaced({R, R, R}), replaced({R, R, R})},
        {"above U+10FFFF", "\xF4\x90\x80\x80", replaced({R, R, R, R}), replaced({R, R, R, R})},
        {"no lead byte", "\xF5\x80\xFE\xFF", replaced({R, R, R, R}), replaced({R, R, R, R})},
        {"stray continuation", "\x80z", replaced({R, "z"}), replaced({R, "z"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool valid = c.eachSubpart == c.bytes;
        EXPECT_EQ(isValidUTF8(c.bytes), valid);
        EXPECT_EQ(decodeUTF8(c.bytes, UTF8Malformed::refuse), valid ? std::optional(c.bytes) : std::nullopt);
        EXPECT_EQ(decodeUTF8(c.bytes, UTF8Malformed::replaceEachSubpart), c.eachSubpart);
        EXPECT_EQ(decodeUTF8(c.bytes, UTF8Malformed::replaceEachByte), c.eachByte);
        // The scalars say the same, and encode back to the replaced text.
        for (auto mode : {UTF8Malformed::replaceEachSubpart, UTF8Malformed::replaceEachByte}) {
            const auto scalars = decodeUTF8Scalars(c.bytes, mode);
            ASSERT_TRUE(scalars);
            EXPECT_EQ(encodeUTF8(*scalars), mode == UTF8Malformed::replaceEachByte ? c.eachByte : c.eachSubpart);
        }
        EXPECT_EQ(decodeUTF8Scalars(c.bytes, UTF8Malformed::refuse).has_value(), valid);
    }
}

TEST(UTF8, OneScalarAtATime)
{
    const std::string text = "\xF0\x9F\x98" "\xF0\x9F\x98\x80";
    const auto bad = decodeUTF8Scalar(text, 0, UTF8Malformed::replaceEachSubpart);
    EXPECT_EQ(bad.scalar, kReplacementCharacter);
    EXPECT_EQ(bad.length, 3u);
    EXPECT_FALSE(bad.wellFormed);
    EXPECT_EQ(decodeUTF8Scalar(text, 0, UTF8Malformed::replaceEachByte).length, 1u);
    const auto good = decodeUTF8Scalar(text, 3, UTF8Malformed::refuse);
    EXPECT_EQ(good.scalar, U'\U0001F600');
    EXPECT_EQ(good.length, 4u);
    EXPECT_TRUE(good.wellFormed);
    EXPECT_EQ(encodeUTF8(U"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}
