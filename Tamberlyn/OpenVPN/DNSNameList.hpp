// DNS names in uncompressed wire form (length-prefixed labels, each name ended by a zero
// byte), as router advertisements and DHCPv6 carry search lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tamberlyn {

// The distinct dotted names in first-seen order. A name whose closing zero byte is missing is
// dropped, and so is a label that is not valid UTF-8; a length that runs past the end takes
// what is there. Never reads beyond the bytes.
std::vector<std::string> decodeDNSNameList(std::span<const std::uint8_t> bytes);

} // namespace tamberlyn
