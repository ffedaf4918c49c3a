#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "ScriptedSecureSource.hpp"

namespace corvantis {
namespace {

using testing::ScriptedSecureSource;

TEST(SecureRandomRanges, DegenerateRangesGiveTheirOnlyValue) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(secureRandom(ClosedRange<std::int64_t>{5, 5}), 5);
    EXPECT_EQ(secureRandom(HalfOpenRange<std::int64_t>{0, 1}), 0);
    EXPECT_EQ(secureRandom(ClosedRange<std::uint64_t>{UINT64_MAX, UINT64_MAX}), UINT64_MAX);
  }
}

// Lemire's method maps a word r to the high half of r * n and rejects the low half below
// 2^64 mod n; these words pin that mapping down (a modulo of the word would give other values).
struct WordCase {
  const char* name;
  std::deque<std::uint64_t> words;
  std::int64_t lower;
  std::int64_t upperExclusive;
  std::optional<std::int64_t> expected;
  int draws;
};

TEST(SecureRandomRanges, MapsWordsWithLemiresMethod) {
  const std::vector<WordCase> cases = {
      {"just above half of -3..<3", {0x8000000000000001ull}, -3, 3, 0, 1},
      {"largest word", {UINT64_MAX}, -3, 3, 2, 1},
      {"low product 4 is kept for n = 6", {6148914691236517206ull}, 0, 6, 2, 1},
      {"low product 2 is rejected for n = 6", {3074457345618258603ull, UINT64_MAX}, 0, 6, 5, 2},
      {"word 0 is rejected for n = 3", {0, std::uint64_t{1} << 63}, 10, 13, 11, 2},
      {"word 0 is kept when n divides 2^64", {0}, -(std::int64_t{1} << 62), std::int64_t{1} << 62,
       -(std::int64_t{1} << 62), 1},
      {"first draw fails", {}, 0, 6, std::nullopt, 1},
      {"failure inside the rejection loop is not retried", {0}, 0, 3, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSecureSource source(c.words);
    EXPECT_EQ(secureRandom(HalfOpenRange<std::int64_t>{c.lower, c.upperExclusive}), c.expected);
    EXPECT_EQ(ScriptedSecureSource::draws(), c.draws);
  }
}

TEST(SecureRandomRanges, ClosedRangesAndFullRangeTakeTheRawWord) {
  {
    ScriptedSecureSource source({0x8000000000000001ull});
    EXPECT_EQ(secureRandom(ClosedRange<std::int64_t>{std::numeric_limits<std::int64_t>::min(),
                                                     std::numeric_limits<std::int64_t>::max()}),
              static_cast<std::int64_t>(0x8000000000000001ull));
  }
  {
    ScriptedSecureSource source({0x0123456789ABCDEFull});
    EXPECT_EQ(secureRandom(ClosedRange<std::uint64_t>{0, UINT64_MAX}), 0x0123456789ABCDEFull);
    EXPECT_EQ(ScriptedSecureSource::draws(), 1);
  }
  {
    // Closed 1...6 is width 6: the largest word gives the top value.
    ScriptedSecureSource source({UINT64_MAX});
    EXPECT_EQ(secureRandom(ClosedRange<std::uint64_t>{1, 6}), 6u);
  }
  {
    ScriptedSecureSource failing({}, true);
    EXPECT_EQ(secureRandom(ClosedRange<std::uint64_t>{0, UINT64_MAX}), std::nullopt);
    EXPECT_EQ(secureRandom(ClosedRange<std::int64_t>{-1, 1}), std::nullopt);
  }
}

TEST(SecureRandomRanges, SmallRangeIsUniform) {
  constexpr int kDraws = 60000;
  std::map<std::int64_t, int> counts;
  for (int i = 0; i < kDraws; ++i) {
    auto value = secureRandom(HalfOpenRange<std::int64_t>{-3, 3});
    ASSERT_TRUE(value);
    ++counts[*value];
  }
  ASSERT_EQ(counts.size(), 6u);
  EXPECT_EQ(counts.begin()->first, -3);
  EXPECT_EQ(counts.rbegin()->first, 2);
  // Six standard deviations of a binomial(60000, 1/6) count: about 550.
  for (const auto& [value, count] : counts) {
    SCOPED_TRACE(value);
    EXPECT_NEAR(count, kDraws / 6, 550);
  }
}

TEST(SecureRandomDouble, UsesTheLow53BitsAndStaysBelowOne) {
  const std::vector<std::pair<std::uint64_t, double>> cases = {
      {0, 0.0},
      {std::uint64_t{1} << 53, 0.0},  // only bits above the low 53
      {UINT64_MAX, 1.0 - std::ldexp(1.0, -53)},
      {std::uint64_t{1} << 52, 0.5},
  };
  for (const auto& [word, expected] : cases) {
    ScriptedSecureSource source({word});
    EXPECT_EQ(secureRandomDouble(), expected);
  }
  ScriptedSecureSource failing({}, true);
  EXPECT_EQ(secureRandomDouble(), std::nullopt);
}

TEST(SecureRandomDouble, RealDrawsAreInTheUnitInterval) {
  for (int i = 0; i < 1000; ++i) {
    auto value = secureRandomDouble();
    ASSERT_TRUE(value);
    EXPECT_GE(*value, 0.0);
    EXPECT_LT(*value, 1.0);
  }
}

TEST(RandomBytes, LengthsAndFailures) {
  EXPECT_TRUE(Random::randomBytes(0).empty());
  EXPECT_EQ(Random::randomBytes(33).size(), 33u);
  auto none = Random::secureRandomBytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto some = Random::secureRandomBytes(64);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 64u);
  EXPECT_NE(*some, Data(64, 0));
  EXPECT_NE(Random::secureRandomBytes(64), some);

  ScriptedSecureSource failing({}, true);
  EXPECT_EQ(Random::secureRandomBytes(16), std::nullopt);
  EXPECT_TRUE(Random::secureRandomBytes(0).has_value());
  EXPECT_EQ(ScriptedSecureSource::draws(), 1);  // no call for 0 bytes
}

TEST(AppendSecureRandomBytes, AppendsOrLeavesTheValueAsItWas) {
  const Data original = {1, 2, 3};
  Data data = original;
  EXPECT_TRUE(appendSecureRandomBytes(data, 16));
  ASSERT_EQ(data.size(), 19u);
  EXPECT_EQ(Data(data.begin(), data.begin() + 3), original);

  data = original;
  EXPECT_TRUE(appendSecureRandomBytes(data, 0));
  EXPECT_FALSE(appendSecureRandomBytes(data, -1));
  EXPECT_EQ(data, original);

  ScriptedSecureSource failing({}, true);
  EXPECT_FALSE(appendSecureRandomBytes(data, 16));
  EXPECT_EQ(data, original);
}

TEST(RandomString, DrawsWholeCharactersFromTheAlphabet) {
  EXPECT_EQ(Random::randomString(0, "abc"), "");
  EXPECT_EQ(Random::randomString(0, ""), "");
  EXPECT_EQ(Random::randomString(4, "x"), "xxxx");

  // "e" with a combining acute accent and a flag are one choice each, never split.
  const std::string accented = "e\xCC\x81";
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string alphabet = accented + "a" + flag;
  std::set<std::string> seen;
  const std::string text = Random::randomString(200, alphabet);
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, accented.size(), accented) == 0) {
      seen.insert(accented);
      i += accented.size();
    } else if (text.compare(i, 1, "a") == 0) {
      seen.insert("a");
      i += 1;
    } else if (text.compare(i, flag.size(), flag) == 0) {
      seen.insert(flag);
      i += flag.size();
    } else {
      FAIL() << "a piece that is not a whole character at byte " << i;
    }
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(RandomString, ADuplicateCharacterIsTwiceAsLikely) {
  const std::string text = Random::randomString(30000, "aab");
  const auto a = std::count(text.begin(), text.end(), 'a');
  EXPECT_NEAR(static_cast<double>(a) / 30000.0, 2.0 / 3.0, 0.02);
}

}  // namespace
}  // namespace corvantis
