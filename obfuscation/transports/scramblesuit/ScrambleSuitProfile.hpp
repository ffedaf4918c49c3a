// What a ScrambleSuit client is configured with: the shared secret from the bridge password.
#pragma once

#include <optional>
#include <string_view>

#include "CorvantisCore/Core/Data.hpp"

namespace obfuscation {

struct ScrambleSuitTimeoutPolicy {
  double handshakeTimeout = 60;
  std::optional<double> readTimeout;
  std::optional<double> writeTimeout;
};

struct ScrambleSuitProfile {
  // The password is Base32 of 20 bytes. Throws VpnObfsError: missingSecret for empty text,
  // invalidArgument for text that does not decode or decodes to another length.
  explicit ScrambleSuitProfile(std::string_view password);

  corvantis::Data sharedSecret;
  ScrambleSuitTimeoutPolicy timeoutPolicy;
};

}  // namespace obfuscation
