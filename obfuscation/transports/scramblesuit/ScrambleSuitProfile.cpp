/*
 * Turns the bridge password into the 20-byte shared secret; the empty check comes before decoding
 * so that a missing password is reported as missingSecret rather than as a wrong length.
 */
#include "obfuscation/transports/scramblesuit/ScrambleSuitProfile.hpp"

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/Base32Codec.hpp"

namespace obfuscation {

ScrambleSuitProfile::ScrambleSuitProfile(std::string_view password) {
  if (password.empty()) throw VpnObfsError::missingSecret("VPNOBFS_SCRAMBLESUIT_PASSWORD is required");
  sharedSecret = Base32Codec::decode(password);
  if (sharedSecret.size() != 20) {
    throw VpnObfsError::invalidArgument("scramblesuit password must decode to 20 bytes");
  }
}

}  // namespace obfuscation
