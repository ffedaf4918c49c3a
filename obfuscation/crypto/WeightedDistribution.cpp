/*
 * Derives a weighted set of integers from a seed, then samples it with one slot draw and one coin.
 * A rebuild takes the permutation, the count and the weights from a single generator, so an added
 * or reordered draw changes what follows for the same seed. The mutex guards only the finished
 * tables, while the range and the bias flag are const and read without it.
 */
#include "obfuscation/crypto/WeightedDistribution.hpp"

#include <algorithm>
#include <deque>

#include "obfuscation/core/BinaryEncoding.hpp"

namespace obfuscation {
namespace {

constexpr std::int64_t kMaximumValues = 100;

// Keeps the top 53 bits, as many as a double holds exactly, giving 0 up to 1 - 2^-53. A block read
// as 2^63 becomes 0.5.
double uniformDouble(HashDRBG& drbg) {
  return static_cast<double>(BinaryEncoding::readUInt64BigEndian(drbg.nextBlock()) >> 11) * 0x1.0p-53;
}

}  // namespace

WeightedDistribution::WeightedDistribution(const DRBGSeed& seed, std::int64_t minValue, std::int64_t maxValue,
                                           bool biased)
    : minValue_(minValue), maxValue_(maxValue), biased_(biased) {
  reset(seed);
}

void WeightedDistribution::reset(const DRBGSeed& seed) {
  // The generator is private to this rebuild, and the work runs outside the lock: a sample
  // waits only for the swap.
  DeterministicRandom random{HashDRBG(seed)};
  Tables fresh;
  fresh.values = generateValues(random);
  fresh.weights = biased_ ? generateBiasedWeights(random, fresh.values.size())
                          : generateUniformWeights(random, fresh.values.size());
  buildAliasTables(fresh);
  std::lock_guard guard(lock_);
  // The old tables move into fresh, which was declared before the guard and so is freed after the
  // lock is released.
  std::swap(tables_, fresh);
}

std::int64_t WeightedDistribution::sample() {
  std::lock_guard guard(lock_);
  auto i = static_cast<std::size_t>(CryptoPrimitives::randomInteger(static_cast<std::int64_t>(tables_.values.size())));
  const double coin = CryptoPrimitives::randomDouble();
  // With a probability of 0.3, a coin of 0.2 keeps the slot and one of 0.7 moves to its alias.
  if (coin > tables_.probabilities[i]) i = static_cast<std::size_t>(tables_.alias[i]);
  return minValue_ + tables_.values[i];
}

WeightedDistribution::Tables WeightedDistribution::tables() const {
  std::lock_guard guard(lock_);
  return tables_;
}

std::vector<std::int64_t> WeightedDistribution::generateValues(DeterministicRandom& random) const {
  const std::int64_t n = maxValue_ + 1 - minValue_;
  std::vector<std::int64_t> permutation = random.drbg.permutation(n);
  // The count is 1 to n, capped at 100: a range of 10 to 14 has n = 5 and keeps 1 to 5 offsets.
  // The whole range is shuffled first even though only a prefix survives, and the later draws
  // depend on that.
  const std::int64_t count = 1 + random.drbg.randomInteger(std::min(std::max<std::int64_t>(n, 1), kMaximumValues));
  permutation.resize(static_cast<std::size_t>(count));
  return permutation;
}

std::vector<double> WeightedDistribution::generateBiasedWeights(DeterministicRandom& random, std::size_t count) {
  std::vector<double> weights(count);
  double cumulative = 0.0;
  for (auto& weight : weights) {
    // Each weight takes a random share of what is left, so early values tend to weigh more. Three
    // draws of 0.5 give 0.5, 0.25 and 0.125; buildAliasTables does the scaling, so the sum need
    // not be 1.
    weight = (1.0 - cumulative) * uniformDouble(random.drbg);
    cumulative += weight;
  }
  return weights;
}

std::vector<double> WeightedDistribution::generateUniformWeights(DeterministicRandom& random, std::size_t count) {
  std::vector<double> weights(count);
  for (auto& weight : weights) weight = uniformDouble(random.drbg);
  return weights;
}

void WeightedDistribution::buildAliasTables(Tables& tables) {
  const std::size_t k = tables.weights.size();
  tables.alias.assign(k, 0);
  tables.probabilities.assign(k, 0.0);
  if (k == 0) return;
  double sum = 0.0;
  for (double weight : tables.weights) sum += weight;
  std::vector<double> scaled(k);
  std::deque<std::size_t> small, large;
  for (std::size_t i = 0; i < k; ++i) {
    // Scales the weights to an average of 1 per slot. Weights 1 and 3 become 0.5 and 1.5; slot 0
    // keeps 0.5 and sends the rest to slot 1, so value 0 comes up a quarter of the time.
    scaled[i] = tables.weights[i] * static_cast<double>(k) / sum;
    (scaled[i] < 1.0 ? small : large).push_back(i);
  }
  while (!small.empty() && !large.empty()) {
    const std::size_t l = small.front();
    small.pop_front();
    const std::size_t g = large.front();
    large.pop_front();
    tables.probabilities[l] = scaled[l];
    tables.alias[l] = static_cast<std::int64_t>(g);
    // The large entry pays for the part of slot l that was empty. Regrouping this sum could round
    // differently and alter the tables for a given seed.
    scaled[g] = (scaled[g] + scaled[l]) - 1.0;
    (scaled[g] < 1.0 ? small : large).push_back(g);
  }
  // What is left holds its whole slot; a small entry can be left only through rounding.
  for (std::size_t g : large) tables.probabilities[g] = 1.0;
  for (std::size_t l : small) tables.probabilities[l] = 1.0;
}

}  // namespace obfuscation
