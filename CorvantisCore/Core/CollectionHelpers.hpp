// Helpers on collections.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

namespace corvantis {

// The element at `index`, or nothing when the index is out of range (negative included).
template <typename Collection>
auto safeSubscript(const Collection& collection, std::ptrdiff_t index)
    -> std::optional<typename Collection::value_type> {
  if (index < 0 || index >= static_cast<std::ptrdiff_t>(std::size(collection))) return std::nullopt;
  return *std::next(std::begin(collection), index);
}

// The first occurrence of each distinct element, in order; compares with ==, so the elements
// need no ordering or hash.
template <typename T>
std::vector<T> removingDuplicates(const std::vector<T>& elements) {
  std::vector<T> kept;
  for (const T& element : elements) {
    bool seen = false;
    for (const T& existing : kept) {
      if (existing == element) {
        seen = true;
        break;
      }
    }
    if (!seen) kept.push_back(element);
  }
  return kept;
}

}  // namespace corvantis
