// What an obfs4 client is configured with. The credentials are kept as given and decoded only
// when a session connects.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace obfuscation {

enum class Obfs4IATMode { none = 0, enabled = 1, paranoid = 2 };

struct Obfs4CredentialSource {
  // Hexadecimal node id (20 bytes) and public key (32 bytes).
  struct Explicit {
    std::string nodeID;
    std::string publicKey;
    bool operator==(const Explicit&) const = default;
  };
  // Base64 of the node id followed by the public key.
  struct Cert {
    std::string cert;
    bool operator==(const Cert&) const = default;
  };
  std::variant<Explicit, Cert> value;
  bool operator==(const Obfs4CredentialSource&) const = default;
};

struct Obfs4TimeoutPolicy {
  double handshakeTimeout = 60;
  std::optional<double> readTimeout;
  std::optional<double> writeTimeout;
};

struct Obfs4Profile {
  // Throws VpnObfsError::invalidArgument for a mode other than 0, 1 and 2.
  Obfs4Profile(Obfs4CredentialSource credentials, long long iatMode, bool biasedDistribution);

  Obfs4CredentialSource credentials;
  Obfs4IATMode iatMode;
  bool biasedDistribution;
  Obfs4TimeoutPolicy timeoutPolicy;
};

}  // namespace obfuscation
