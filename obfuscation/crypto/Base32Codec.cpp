#include "obfuscation/crypto/Base32Codec.hpp"

#include <string>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCore/Core/StringHelpers.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation::Base32Codec {

corvantis::Data decode(std::string_view input) {
  const std::string trimmed = corvantis::strip(input);
  const std::string_view text = std::string_view(trimmed).substr(0, trimmed.find('='));
  if (text.empty()) return {};
  std::string padded;
  padded.reserve(text.size() + 7);
  for (char c : text) padded.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  while (padded.size() % 8 != 0) padded.push_back('=');
  auto decoded = corvantis::fromBase32Encoded(padded);
  if (!decoded) throw VpnObfsError::invalidArgument("invalid base32 character");
  return std::move(*decoded);
}

}  // namespace obfuscation::Base32Codec
