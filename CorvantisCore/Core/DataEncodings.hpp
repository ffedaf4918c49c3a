// Text encodings of byte strings: upper-case hex, Base32 (RFC 4648 section 6), URL-safe
// Base64 without padding, and standard Base64 cut into lines. Decoders yield nothing for text
// they do not accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CorvantisCore/Core/CharacterSet.hpp"
#include "CorvantisCore/Core/Data.hpp"

namespace corvantis {

// Two upper-case digits per byte, no separators.
std::string hexString(const Data& data);
// Nothing when the bytes are not valid UTF-8.
std::optional<std::string> utf8String(const Data& data);

// With "=" padding to a multiple of 8 characters.
std::string base32EncodedString(const Data& data);
// Letters in either case; padding optional (0, 1, 3, 4 or 6 "=").
std::optional<Data> fromBase32Encoded(std::string_view text);

// Standard Base64 with "-" for "+", "_" for "/" and no "=".
std::string base64URLSafeEncodedString(const Data& data);
// Takes either alphabet, with or without padding; nothing for any other character.
std::optional<Data> fromBase64URLSafeEncoded(std::string_view text);

// Standard Base64 with padding, cut into lines of lineLength characters joined by separator
// (none after the last). A lineLength below 1 gives "".
std::string base64EncodedStringWithSeparateLines(const Data& data, std::int64_t lineLength = 64,
                                                 std::string_view separator = "\n");

// "0123456789ABCDEF" (no lower case).
const CharacterSet& hexCharacterSet();
// "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" (no lower case, no "=").
const CharacterSet& base32CharacterSet();

}  // namespace corvantis
