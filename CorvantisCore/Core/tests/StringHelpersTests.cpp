#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CorvantisCore/Core/StringHelpers.hpp"

namespace corvantis {
namespace {

namespace fs = std::filesystem;

TEST(Strip, TrimsBothEndsOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> characters;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" \t a b \r\n", std::nullopt, "a b"},
      {"\xC2\xA0x\xE3\x80\x80", std::nullopt, "x"},  // no-break and ideographic spaces
      {"/a/b/", "/", "a/b"},
      {"xyaxyx", "xy", "a"},
      {"   ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"\xC3\xA9" "a\xC3\xA9", "\xC3\xA9", "a"},
      {"abc", "", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto characters = c.characters ? std::optional<std::string_view>(*c.characters) : std::nullopt;
    EXPECT_EQ(strip(c.text, characters), c.expected);
  }
}

TEST(SplitOnce, FirstOccurrenceOnly) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string text;
    std::string separator;
    std::optional<Pair> expected;
  };
  const std::vector<Case> cases = {
      {"a=b=c", "=", Pair{"a", "b=c"}},
      {"abc", "=", std::nullopt},
      {"=abc", "=", Pair{"", "abc"}},
      {"abc=", "=", Pair{"abc", ""}},
      {"key: value: x", ": ", Pair{"key", "value: x"}},
      {"aXb", "x", std::nullopt},  // case-sensitive
      {"abc", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + c.separator);
    EXPECT_EQ(splitOnce(c.text, c.separator), c.expected);
  }
}

TEST(CharacterSetHelpers, ReplaceAndValidateScalarByScalar) {
  const auto dash = CharacterSet::fromCharactersIn("-");
  EXPECT_EQ(replacingCharacters("a--b", dash, "+"), "a++b");
  EXPECT_EQ(replacingCharacters("-", dash, ""), "");
  EXPECT_EQ(replacingCharacters("a\xC3\xA9-b", CharacterSet::fromCharactersIn("\xC3\xA9-"), "_"), "a__b");

  const auto safe = CharacterSet::fromCharactersIn("abcdefghijklmnopqrstuvwxyz0123456789-.");
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"vpn-1.example", true},
      {"vpn 1", false},
      {"a;rm -rf", false},
      {"abc\n", false},
      {std::string("ab\0c", 4), false},
      {"ab\xFF", false},      // not UTF-8
      {"ab\xC3\xA9", false},  // a letter outside the set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containsOnlyValidCharacters(c.text, safe), c.valid);
  }
  EXPECT_TRUE(containsOnlyValidCharacters("\xC3\xA9\xC3\xA9", CharacterSet::fromCharactersIn("\xC3\xA9")));
}

TEST(Prefixes, RemoveOrReplaceOnlyAMatchingPrefix) {
  EXPECT_EQ(removingPrefix("abc", ""), "abc");
  EXPECT_EQ(removingPrefix("abc", "ab"), "c");
  EXPECT_EQ(removingPrefix("abc", "bc"), "abc");
  EXPECT_EQ(removingPrefix("ab", "abc"), "ab");
  EXPECT_EQ(removingPrefix("abc", "abc"), "");
  EXPECT_EQ(replacingPrefix("abc", "ab", "x"), "xc");
  EXPECT_EQ(replacingPrefix("abc", "b", "x"), "abc");
  EXPECT_EQ(replacingPrefix("abc", "", "x"), "xabc");
}

class AppendToURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "appendtests.XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(folder_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path folder_;
};

TEST_F(AppendToURLTest, CreatesThenAppends) {
  const auto path = folder_ / "out.txt";
  appendToURL(std::string_view("first\n"), path);
  EXPECT_EQ(read(path), "first\n");
  appendToURL(std::string_view("second\n"), path);
  appendToURL(Data{'b', 0, 'y'}, path);
  EXPECT_EQ(read(path), std::string("first\nsecond\nb\0y", 16));
  // No temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(AppendToURLTest, ReportsWhatCannotBeWrittenAndReplacesNothing) {
  EXPECT_THROW(appendToURL(std::string_view("x"), folder_ / "missing" / "out.txt"), std::system_error);
  // A folder in the way is an error, not something to replace.
  const auto occupied = folder_ / "occupied";
  fs::create_directory(occupied);
  std::ofstream(occupied / "kept") << "kept";
  EXPECT_THROW(appendToURL(Data{1, 2}, occupied), std::system_error);
  EXPECT_TRUE(fs::is_directory(occupied));
  EXPECT_EQ(read(occupied / "kept"), "kept");
}

}  // namespace
}  // namespace corvantis
