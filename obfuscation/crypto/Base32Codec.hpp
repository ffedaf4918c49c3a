// Base32 text (RFC 4648) of ScrambleSuit passwords, forgiving about case, blanks and padding.
#pragma once

#include <string_view>

#include "CorvantisCore/Core/Data.hpp"

namespace obfuscation::Base32Codec {

// Trims white space, decodes what comes before the first "=", either case. Empty text gives empty
// bytes; a character outside the alphabet or an impossible length throws
// VpnObfsError::invalidArgument("invalid base32 character").
corvantis::Data decode(std::string_view text);

}  // namespace obfuscation::Base32Codec
