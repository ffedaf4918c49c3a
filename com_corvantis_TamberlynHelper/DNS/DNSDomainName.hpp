// Reading a domain name in wire form, with compression pointers.
#pragma once

#include <optional>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSMessageBuffer.hpp"

namespace tamberlyn::helper::dns {

// Reads one name at the read index and advances past it (past the two pointer bytes when the
// name ends in a pointer). Labels are joined by "." with no trailing dot; the root is "".
// Nothing when the name is invalid: the buffer ends inside it, a label makes the text longer
// than 255 characters, or a pointer is short, points at or after itself, or is the eleventh of a
// chain. `depth` is the number of pointers already followed; callers pass 0.
std::optional<std::string> readDomainName(DNSMessageBuffer& buffer, int depth = 0);

}  // namespace tamberlyn::helper::dns
