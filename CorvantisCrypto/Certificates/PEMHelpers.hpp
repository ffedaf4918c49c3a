// The PEM text the PKI builder writes, and the body of one block read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

// "-----BEGIN <label>-----" and LF, the base64 of `der` in 64-character lines joined by CR LF,
// LF, "-----END <label>-----"; no line break after the end marker.
std::string pemText(std::string_view label, std::span<const std::uint8_t> der);

// The text between the first `beginMarker` and the first `endMarker` after it; nullopt when a
// marker is missing. An end marker before the begin marker is no body.
std::optional<std::string_view> pemBodyText(std::string_view text, std::string_view beginMarker,
                                            std::string_view endMarker);

// The bytes between the first `beginMarker` and the first `endMarker` after it, with every white
// space and line break removed and then strictly base64-decoded. nullopt when a marker is missing
// or the body does not decode. An end marker before the begin marker is no body.
std::optional<Data> pemBody(std::string_view text, std::string_view beginMarker, std::string_view endMarker);

}  // namespace corvantis::crypto
