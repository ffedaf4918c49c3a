// Byte encodings and big-endian integer conversions shared by the transports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CorvantisCore/Core/Data.hpp"

namespace obfuscation {

using corvantis::Data;

namespace BinaryEncoding {

// Lower case, unlike corvantis::hexString.
std::string hexString(const Data& data);
// Trims white space; throws VpnObfsError::invalidArgument.
Data decodeHex(std::string_view text);
// Standard alphabet with "=" padding, untrimmed; throws VpnObfsError::invalidArgument.
Data decodeBase64(std::string_view text);
// Trims white space; either alphabet, padded or not; throws VpnObfsError::invalidArgument.
Data decodeBase64URLSafe(std::string_view text);
std::string base64URLSafeString(const Data& data);

// The readers need at least 2 or 8 bytes; callers check.
std::uint16_t readUInt16BigEndian(const Data& data);
std::uint64_t readUInt64BigEndian(const Data& data);
std::uint64_t readUInt64LittleEndian(const Data& data);
Data uint16BigEndianBytes(std::uint16_t value);
Data uint64BigEndianBytes(std::uint64_t value);

}  // namespace BinaryEncoding
}  // namespace obfuscation
