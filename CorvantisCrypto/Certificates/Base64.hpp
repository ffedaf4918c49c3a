// Standard base64 (RFC 4648 alphabet, "=" padding) for the key and certificate texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

// One line, padded, no line breaks.
std::string base64Encoded(std::span<const std::uint8_t> data);

// Strict: padded text whose length is a multiple of 4, nothing outside the alphabet (no white
// space or line breaks). nullopt otherwise.
std::optional<Data> base64Decoded(std::string_view text);

}  // namespace corvantis::crypto
