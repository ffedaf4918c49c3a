// Combines field hashes for the PKI builder's value types.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

inline std::size_t hashMix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

inline std::size_t hashBytes(const Data& bytes) {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace corvantis::crypto
