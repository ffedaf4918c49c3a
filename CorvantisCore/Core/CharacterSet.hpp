// A set of Unicode scalars, for validating and cutting text.
#pragma once

#include <set>
#include <string_view>

namespace corvantis {

class CharacterSet {
 public:
  CharacterSet() = default;
  // The scalars of a UTF-8 text.
  static CharacterSet fromCharactersIn(std::string_view characters);
  // Unicode space separators, tab, line and paragraph breaks (U+0009 to U+000D, U+0085).
  static const CharacterSet& whitespacesAndNewlines();

  bool contains(char32_t scalar) const { return scalars_.count(scalar) != 0; }
  std::size_t size() const { return scalars_.size(); }

 private:
  std::set<char32_t> scalars_;
};

}  // namespace corvantis
