// RFC 3492 Punycode on single labels, with a per-label domain layer ("xn--" labels).
// Used by IPHost; nothing here throws: failure is an empty optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis {

class Punycode {
 public:
  static constexpr std::int64_t base = 36;
  static constexpr std::int64_t tMin = 1;
  static constexpr std::int64_t tMax = 26;
  static constexpr std::int64_t skew = 38;
  static constexpr std::int64_t damp = 700;
  static constexpr std::int64_t initialBias = 72;
  static constexpr std::int64_t initialN = 128;
  static constexpr char delimiter = '-';
  static constexpr std::string_view ace = "xn--";
  // DNS holds labels of at most 63 octets: a label whose encoded form ("xn--" included) cannot
  // fit is refused before the work, which grows with the square of its length.
  static constexpr std::size_t maximumLabelLength = 63;

  std::optional<char> characterForDigit(std::int64_t digit) const;
  // One label without "xn--", UTF-8 in and out; none for a label DNS cannot hold.
  std::optional<std::string> decode(std::string_view label) const;
  std::optional<std::string> encode(std::string_view label) const;
  // Whole names; empty labels are dropped.
  std::optional<std::string> encodeDomain(std::string_view name) const;
  std::optional<std::string> decodeDomain(std::string_view name) const;

  static std::int64_t adapt(std::int64_t delta, std::int64_t numPoints, bool firstTime);
};

}  // namespace corvantis
