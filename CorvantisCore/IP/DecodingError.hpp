// The error thrown when an encoded value (a keyed container) cannot be read back.
#pragma once

#include <stdexcept>
#include <string>

namespace corvantis {

class DecodingError : public std::runtime_error {
 public:
  explicit DecodingError(const std::string& what) : std::runtime_error(what) {}
  std::string description() const { return what(); }
};

}  // namespace corvantis
