// Test seam: replaces the secure generator with scripted 64-bit words or a failure.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>

#include "CorvantisCore/Core/SecureRandom.hpp"

namespace corvantis::testing {

// While alive, secure draws of 8 bytes take the next scripted word; a draw with no word left
// (or any draw, when failing) fails. Other sizes are filled with 0xAB.
class ScriptedSecureSource {
 public:
  explicit ScriptedSecureSource(std::deque<std::uint64_t> words = {}, bool failAll = false) {
    state().words = std::move(words);
    state().failAll = failAll;
    state().draws = 0;
    previous_ = Random::exchangeSecureSourceForTesting(&draw);
  }
  ~ScriptedSecureSource() { Random::exchangeSecureSourceForTesting(previous_); }
  ScriptedSecureSource(const ScriptedSecureSource&) = delete;
  ScriptedSecureSource& operator=(const ScriptedSecureSource&) = delete;

  static int draws() { return state().draws; }

 private:
  struct State {
    std::deque<std::uint64_t> words;
    bool failAll = false;
    int draws = 0;
  };
  static State& state() {
    static State s;
    return s;
  }
  static bool draw(void* bytes, std::size_t count) {
    auto& s = state();
    ++s.draws;
    if (s.failAll) return false;
    if (count != sizeof(std::uint64_t)) {
      std::memset(bytes, 0xAB, count);
      return true;
    }
    if (s.words.empty()) return false;
    std::memcpy(bytes, &s.words.front(), sizeof(std::uint64_t));
    s.words.pop_front();
    return true;
  }

  Random::SecureSource previous_;
};

}  // namespace corvantis::testing
