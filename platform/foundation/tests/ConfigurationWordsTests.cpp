#include "platform/foundation/ConfigurationWords.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

using Words = std::vector<std::string>;

// OpenVPN 2.6 takes one "setenv opt" off; a second wrapper is an option it does not know.
TEST(ConfigurationWords, SetenvOptUnwrapsOnceAsOpenVPNDoes) {
  struct Case {
    Words words;
    std::optional<Words> option;
  } cases[] = {
      {{"setenv", "opt", "up", "/x"}, Words{"up", "/x"}},
      {{"--setenv", "opt", "verb", "4"}, Words{"verb", "4"}},
      {{"setenv", "opt", "setenv", "opt", "up", "/x"}, Words{"setenv", "opt", "up", "/x"}},
      {{"setenv", "opt", "--up", "/x"}, Words{"--up", "/x"}},
      {{"setenv", "opt"}, std::nullopt},
      {{"setenv", "OPT", "up"}, std::nullopt},
      {{"setenv", "UV_X", "opt"}, std::nullopt},
      {{"setenv-safe", "opt", "up"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapSetenvOption(c.words), c.option) << joinConfigurationWords(c.words);
}

TEST(ConfigurationWords, InlineBlockTagsAreOneWordOfThatForm) {
  struct Case {
    const char* line;
    std::optional<std::string> name;
  } cases[] = {
      {"<ca>", "ca"},          {"  <ca>  # note", "ca"}, {"\"<ca>\"", "ca"}, {"--<ca>", "ca"},
      {"<>", ""},              {"<ca> x", std::nullopt}, {"<ca>#", std::nullopt},
      {"</ca>", "/ca"},        {"<ca", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto words = readConfigurationWords(c.line);
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(inlineBlockName(*words), c.name) << c.line;
  }
  EXPECT_TRUE(endsInlineBlock("  </ca>", "ca"));
  EXPECT_TRUE(endsInlineBlock("</ca>x", "ca"));
  EXPECT_FALSE(endsInlineBlock("# </ca>", "ca"));
  EXPECT_FALSE(endsInlineBlock("</cax", "ca"));
}

// A script line or a pushed option has no newline for a last backslash to escape.
TEST(ConfigurationWords, OnlyAFileLineEndsInANewline) {
  EXPECT_EQ(readConfigurationWords("up /x\\"), (Words{"up", "/x\n"}));
  EXPECT_EQ(readConfigurationWords("up /x\\", false), std::nullopt);
  EXPECT_EQ(splitConfigurationWords("up /x\\"), Words{});
  EXPECT_EQ(splitConfigurationWords("up 'it'\"s\""), (Words{"up", "it", "s"}));
  EXPECT_EQ(splitConfigurationWords("up \"it's\""), (Words{"up", "it's"}));
  EXPECT_EQ(quoteConfigurationWord("it's"), "\"it's\"");
}

}  // namespace
}  // namespace platform
