/*
 * Tests a distribution that turns a seed into a table of at most 100 weighted values from an
 * inclusive range and samples it through alias tables. The tests look inside through tables(),
 * whose values are offsets from the low end and whose weights need not add up to 1. They replay
 * the seed by hand, turn the alias tables back into chances, compare those with the weights and
 * with observed counts, and finally reseed while other threads sample and take snapshots.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/crypto/WeightedDistribution.hpp"

namespace obfuscation {
namespace {

DRBGSeed seedOf(std::uint8_t fill) { return DRBGSeed::fromBytes(Data(24, fill)); }

// The chance of each entry under the alias tables: its own share of its slot plus what other
// slots hand over to it.
std::vector<double> massOf(const WeightedDistribution::Tables& tables) {
  // For probabilities 0.5, 0.5, 1 and aliases 2, 2, 0, entries 0 and 1 get 1/6 each. Entry 2 gets
  // 1/3 of its own plus 1/6 from each of the others, 2/3 in all, which matches weights 1, 1, 4.
  const std::size_t k = tables.values.size();
  std::vector<double> mass(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    mass[i] += tables.probabilities[i] / static_cast<double>(k);
    mass[static_cast<std::size_t>(tables.alias[i])] += (1.0 - tables.probabilities[i]) / static_cast<double>(k);
  }
  return mass;
}

TEST(WeightedDistribution, TablesFollowTheSeed) {
  for (const bool biased : {true, false}) {
    SCOPED_TRACE(biased);
    WeightedDistribution one(seedOf(1), 0, 1448, biased);
    WeightedDistribution again(seedOf(1), 0, 1448, biased);
    WeightedDistribution other(seedOf(2), 0, 1448, biased);
    EXPECT_EQ(one.tables(), again.tables());
    EXPECT_NE(one.tables(), other.tables());
    // A reset must equal fresh construction with that seed; going back to the first seed then
    // shows that nothing of the second remains.
    again.reset(seedOf(2));
    EXPECT_EQ(again.tables(), other.tables());
    again.reset(seedOf(1));
    EXPECT_EQ(again.tables(), one.tables());
  }
}

TEST(WeightedDistribution, ValuesAndWeightsComeFromTheSeedInOrder) {
  const DRBGSeed seed = seedOf(7);
  WeightedDistribution distribution(seed, 21, 1448, true);
  const auto tables = distribution.tables();
  // Permutation first, then the count, then one block per weight.
  HashDRBG drbg(seed);
  // The range 21 to 1448 includes both ends, so it has 1448 - 21 + 1 = 1428 offsets. The order of
  // the draws matters, since each one takes blocks from the same generator.
  const auto permutation = drbg.permutation(1428);
  const auto count = 1 + drbg.randomInteger(100);
  ASSERT_EQ(static_cast<std::int64_t>(tables.values.size()), count);
  EXPECT_EQ(tables.values, std::vector<std::int64_t>(permutation.begin(), permutation.begin() + count));
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into 0 up to but not
  // including 1.
  auto uniform = [&] { return static_cast<double>(BinaryEncoding::readUInt64BigEndian(drbg.nextBlock()) >> 11) * 0x1.0p-53; };
  const double first = uniform();
  EXPECT_EQ(tables.weights[0], first);
  if (count > 1) {
    // In biased mode a weight is a share of what the first one left: after 0.6, a draw of 0.5
    // gives 0.2.
    EXPECT_EQ(tables.weights[1], (1.0 - first) * uniform());
  }
  EXPECT_EQ(std::set<std::int64_t>(tables.values.begin(), tables.values.end()).size(), tables.values.size());
}

TEST(WeightedDistribution, AliasTablesByHand) {
  WeightedDistribution::Tables even{{0, 1}, {0.5, 0.5}, {}, {}};
  WeightedDistribution::buildAliasTables(even);
  EXPECT_EQ(even.probabilities, (std::vector<double>{1.0, 1.0}));
  // Each scaled weight is exactly 1, so no slot borrows and the aliases keep their initial 0.
  EXPECT_EQ(even.alias, (std::vector<std::int64_t>{0, 0}));

  WeightedDistribution::Tables skewed{{0, 1, 2}, {1.0, 1.0, 4.0}, {}, {}};
  WeightedDistribution::buildAliasTables(skewed);
  // Scaled 0.5, 0.5, 2: both small slots lend their other half to entry 2, which then holds 1.
  EXPECT_EQ(skewed.probabilities, (std::vector<double>{0.5, 0.5, 1.0}));
  // Entry 2 keeps its whole slot, so its alias of 0 is never followed.
  EXPECT_EQ(skewed.alias, (std::vector<std::int64_t>{2, 2, 0}));

  WeightedDistribution::Tables none;
  WeightedDistribution::buildAliasTables(none);
  EXPECT_TRUE(none.alias.empty());
  EXPECT_TRUE(none.probabilities.empty());
}

TEST(WeightedDistribution, SamplesStayInRangeAndFollowTheWeights) {
  struct Range { std::int64_t low, high; };
  for (const Range range : {Range{0, 1448}, Range{0, 100}, Range{21, 1448}}) {
    for (const bool biased : {true, false}) {
      SCOPED_TRACE(std::to_string(range.low) + "-" + std::to_string(range.high) + (biased ? " biased" : " uniform"));
      // The cast keeps the low byte: 1448 gives fill 168 and, when biased, 169.
      WeightedDistribution distribution(seedOf(static_cast<std::uint8_t>(range.high + biased)), range.low, range.high,
                                        biased);
      const auto tables = distribution.tables();
      ASSERT_LE(tables.values.size(), 100u);
      const auto mass = massOf(tables);
      std::map<std::int64_t, std::size_t> indexOf;
      // Offsets are shifted by the low end here because sample returns values in the range itself.
      for (std::size_t i = 0; i < tables.values.size(); ++i) indexOf[range.low + tables.values[i]] = i;
      constexpr int kDraws = 100000;
      std::vector<int> counts(tables.values.size(), 0);
      for (int i = 0; i < kDraws; ++i) {
        const std::int64_t value = distribution.sample();
        ASSERT_GE(value, range.low);
        ASSERT_LE(value, range.high);
        const auto found = indexOf.find(value);
        ASSERT_NE(found, indexOf.end()) << value;
        ++counts[found->second];
      }
      // Every entry likely enough to show up does, and the counts fit the weights (chi-square
      // over the cells expecting at least 5; the bound is far in the tail).
      double statistic = 0;
      int cells = 0;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        const double expected = mass[i] * kDraws;
        // With 20 expected hits, seeing none has a chance of about e^-20, or 2 in a billion.
        if (expected >= 20) {
          EXPECT_GT(counts[i], 0) << "value " << tables.values[i];
        }
        // The chi-square approximation is poor for cells with so few expected hits, so they are
        // left out.
        if (expected < 5) continue;
        statistic += (counts[i] - expected) * (counts[i] - expected) / expected;
        ++cells;
      }
      EXPECT_LT(statistic, 2.0 * cells + 40) << cells << " cells";
      // The weights are what the tables encode.
      double sum = 0;
      for (double weight : tables.weights) sum += weight;
      // Weights are divided by their sum before comparing; the tolerance absorbs rounding from
      // building the tables.
      for (std::size_t i = 0; i < mass.size(); ++i) EXPECT_NEAR(mass[i], tables.weights[i] / sum, 1e-9);
    }
  }
}

TEST(WeightedDistribution, TwoValueRange) {
  bool sawSingle = false, sawPair = false;
  // Two possible values allow a table of one or two entries; seeds are tried until both sizes have
  // turned up.
  for (int fill = 0; fill < 64 && !(sawSingle && sawPair); ++fill) {
    WeightedDistribution distribution(seedOf(static_cast<std::uint8_t>(fill)), 5, 6, false);
    const auto tables = distribution.tables();
    ASSERT_GE(tables.values.size(), 1u);
    ASSERT_LE(tables.values.size(), 2u);
    if (tables.values.size() == 1) {
      sawSingle = true;
      EXPECT_EQ(tables.probabilities, std::vector<double>{1.0});
      // A lone entry owns the only slot, so each draw must return it: 5 or 6, depending on its
      // offset.
      for (int i = 0; i < 100; ++i) ASSERT_EQ(distribution.sample(), 5 + tables.values[0]);
    } else {
      sawPair = true;
    }
  }
  EXPECT_TRUE(sawSingle);
  EXPECT_TRUE(sawPair);
}

TEST(WeightedDistribution, SamplingWhileAnotherThreadReseeds) {
  WeightedDistribution distribution(seedOf(1), 21, 1448, true);
  const auto first = distribution.tables();
  WeightedDistribution second(seedOf(2), 21, 1448, true);
  const auto secondTables = second.tables();
  std::atomic<bool> done{false};
  // The threads only count what goes wrong, and the main thread asserts once they have been
  // joined.
  std::atomic<int> outOfRange{0}, mixed{0};
  std::vector<std::thread> samplers;
  for (int t = 0; t < 4; ++t) {
    samplers.emplace_back([&] {
      while (!done.load()) {
        const auto value = distribution.sample();
        if (value < 21 || value > 1448) ++outOfRange;
      }
    });
  }
  std::thread watcher([&] {
    while (!done.load()) {
      const auto snapshot = distribution.tables();
      // Resets switch between two seeds, so a snapshot must equal one complete set of tables;
      // anything else combines parts of both.
      if (!(snapshot == first) && !(snapshot == secondTables)) ++mixed;
    }
  });
  for (int i = 0; i < 300; ++i) distribution.reset(seedOf(static_cast<std::uint8_t>(1 + i % 2)));
  // Must come before the joins, because the threads loop until they see it. They hold references
  // to locals of this test, so they also have to end before it returns.
  done = true;
  for (auto& sampler : samplers) sampler.join();
  watcher.join();
  EXPECT_EQ(outOfRange.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace obfuscation
