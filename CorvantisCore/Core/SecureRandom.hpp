// Random bytes, text and uniform numbers.
//
// Operations named "secure" draw from the kernel's cryptographic generator and report a failed
// draw as nothing (or false); randomBytes() and randomString() use the libc generator, which
// cannot fail.
//
//   auto nonce = corvantis::Random::secureRandomBytes(16);
//   auto port = corvantis::secureRandom(corvantis::ClosedRange<std::int64_t>{1024, 65535});
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis {

class Random {
 public:
  Random() = delete;

  static Data randomBytes(std::size_t length);
  // Empty data for 0 (no draw); nothing when the generator fails.
  static std::optional<Data> secureRandomBytes(std::size_t length);
  // Each of `length` characters drawn uniformly from the user-perceived characters of
  // `allowedCharacters` (UTF-8; must not be empty unless length is 0).
  static std::string randomString(std::size_t length, std::string_view allowedCharacters);
  // A new random (version 4) UUID in its 36-character upper-case form; from the secure
  // generator, the libc one when that fails.
  static std::string uuidString();

  // The secure generator: fills `count` bytes, false on failure.
  using SecureSource = bool (*)(void* bytes, std::size_t count);
  static bool systemSecureSource(void* bytes, std::size_t count);
  // Swaps the secure generator, for tests that need a failing or scripted one; returns the
  // previous one. nullptr restores the system generator.
  static SecureSource exchangeSecureSourceForTesting(SecureSource source);
  static SecureSource secureSource();
};

// [lower, upper): must not be empty.
template <typename T>
struct HalfOpenRange {
  T lower;
  T upper;
};

// [lower, upper]
template <typename T>
struct ClosedRange {
  T lower;
  T upper;
};

template <typename T>
concept RandomWordInteger = std::integral<T> && sizeof(T) == 8;

namespace detail {
// A uniform value below n (Lemire's method); n == 0 gives 0. Nothing when a draw failed.
std::optional<std::uint64_t> secureRandomBelow(std::uint64_t n);
std::optional<std::uint64_t> secureRandomWord();
}  // namespace detail

template <RandomWordInteger T>
std::optional<T> secureRandom(HalfOpenRange<T> range) {
  const auto lower = static_cast<std::uint64_t>(range.lower);
  const auto width = static_cast<std::uint64_t>(range.upper) - lower;
  auto offset = detail::secureRandomBelow(width);
  if (!offset) return std::nullopt;
  return static_cast<T>(lower + *offset);
}

template <RandomWordInteger T>
std::optional<T> secureRandom(ClosedRange<T> range) {
  const auto lower = static_cast<std::uint64_t>(range.lower);
  const auto distance = static_cast<std::uint64_t>(range.upper) - lower;
  if (distance == UINT64_MAX) {
    auto word = detail::secureRandomWord();
    if (!word) return std::nullopt;
    return static_cast<T>(*word);
  }
  auto offset = detail::secureRandomBelow(distance + 1);
  if (!offset) return std::nullopt;
  return static_cast<T>(lower + *offset);
}

// Uniform in [0, 1) in steps of 2^-53; nothing when the draw failed.
std::optional<double> secureRandomDouble();

// Appends `length` secure random bytes. False, leaving data as it was, for a negative length
// or a failed draw; true without change for 0.
bool appendSecureRandomBytes(Data& data, std::int64_t length);

}  // namespace corvantis
