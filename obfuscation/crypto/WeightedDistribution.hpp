// The traffic-shaping distribution of obfs4 and ScrambleSuit: at most 100 values of a range,
// with weights derived from a seed that client and server share, sampled in constant time by
// Vose's alias method. The draws themselves come from the secure generator.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "obfuscation/crypto/SipHashDRBG.hpp"

namespace obfuscation {

// Shared between a transport's reader (which reseeds it) and its writer (which samples it).
class WeightedDistribution {
 public:
  struct Tables {
    std::vector<std::int64_t> values;  // offsets from minValue, all different
    std::vector<double> weights;
    std::vector<std::int64_t> alias;
    std::vector<double> probabilities;
    bool operator==(const Tables&) const = default;
  };

  // minValue below maxValue.
  WeightedDistribution(const DRBGSeed& seed, std::int64_t minValue, std::int64_t maxValue, bool biased);

  // Rebuilds the tables from a new seed; samples see the old tables or the new, never a mix.
  void reset(const DRBGSeed& seed);
  // A value from minValue to maxValue. Throws VpnObfsError::startup when the secure generator
  // fails to give the slot; a failed coin draw keeps the slot's own entry.
  std::int64_t sample();

  Tables tables() const;
  std::int64_t minValue() const { return minValue_; }
  std::int64_t maxValue() const { return maxValue_; }

  // The rebuild's steps, in order.
  std::vector<std::int64_t> generateValues(DeterministicRandom& random) const;
  static std::vector<double> generateBiasedWeights(DeterministicRandom& random, std::size_t count);
  static std::vector<double> generateUniformWeights(DeterministicRandom& random, std::size_t count);
  // Fills alias and probabilities from weights; both work lists are first in, first out.
  static void buildAliasTables(Tables& tables);

 private:
  const std::int64_t minValue_;
  const std::int64_t maxValue_;
  const bool biased_;
  mutable std::mutex lock_;
  Tables tables_;
};

}  // namespace obfuscation
