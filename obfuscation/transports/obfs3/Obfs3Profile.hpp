// What an obfs3 client is configured with: only its time limits.
#pragma once

#include <optional>

namespace obfuscation {

struct Obfs3TimeoutPolicy {
  double handshakeTimeout = 30;
  std::optional<double> readTimeout;
  std::optional<double> writeTimeout;
};

struct Obfs3Profile {
  Obfs3TimeoutPolicy timeoutPolicy;
};

}  // namespace obfuscation
