/*
 * Turns typed text into a whole number within optional bounds, and filters text while it is being
 * typed.
 */
#include "platform/ui/NumberFormatter.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace platform {

std::optional<long> NumberFormatter::numberFromString(const std::string& text) const {
  auto first = text.find_first_not_of(' ');
  auto last = text.find_last_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Something must parse and nothing may be left over: "12a" stops at the a and gives none.
  if (ptr != end) return std::nullopt;
  // from_chars leaves value untouched on overflow but still passes all the digits, so the sign
  // picks the limit to use.
  if (ec == std::errc::result_out_of_range)
    value = *begin == '-' ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
  else if (ec != std::errc())
    return std::nullopt;
  if (minimum_) value = std::max(value, *minimum_);
  // Applied last, so the maximum wins if the bounds cross.
  if (maximum_) value = std::min(value, *maximum_);
  return value;
}

// Empty text and a lone minus pass, as steps on the way to a number. Bounds are not enforced: with
// a maximum of 10, "500" passes here and numberFromString makes it 10.
bool NumberFormatter::isPartialStringValid(const std::string& text) const {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '-' && i == 0 && (!minimum_ || *minimum_ < 0)) continue;
    return false;
  }
  return true;
}

}  // namespace platform
