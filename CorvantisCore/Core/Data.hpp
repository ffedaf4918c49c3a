// The byte-string type every module shares.
#pragma once

#include <cstdint>
#include <vector>

namespace corvantis {

using Data = std::vector<std::uint8_t>;

}  // namespace corvantis
