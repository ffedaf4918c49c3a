// Whole numbers as a text field shows and takes them: digits with an optional leading minus,
// kept within an optional minimum and maximum.
#pragma once

#include <optional>
#include <string>

namespace platform {

class NumberFormatter {
 public:
  std::optional<long> minimum() const { return minimum_; }
  void setMinimum(std::optional<long> m) { minimum_ = m; }
  std::optional<long> maximum() const { return maximum_; }
  void setMaximum(std::optional<long> m) { maximum_ = m; }

  // The number a text stands for, brought within the bounds; none when it is not a whole number.
  std::optional<long> numberFromString(const std::string& text) const;
  std::string stringFromNumber(long n) const { return std::to_string(n); }
  // Whether typing may leave this text in the field: digits, and a leading minus when the
  // bounds allow negative numbers.
  bool isPartialStringValid(const std::string& text) const;

 private:
  std::optional<long> minimum_;
  std::optional<long> maximum_;
};

}  // namespace platform
