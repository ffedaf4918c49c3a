// The obfs4 client handshake: an ntor exchange hidden behind Elligator2 representatives, random
// padding, a mark and a MAC keyed by the bridge's identity.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "obfuscation/crypto/Ntor.hpp"
#include "obfuscation/transports/obfs4/Obfs4Profile.hpp"

namespace obfuscation {

// Shown by its case name. markNotFoundYet never leaves the handshake.
class Obfs4HandshakeError : public std::exception {
 public:
  enum class Kind { markNotFoundYet, invalidHandshake, ntorFailed, invalidMac, invalidAuth };
  explicit Obfs4HandshakeError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;
  bool operator==(const Obfs4HandshakeError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

namespace Obfs4Credentials {
// Base64 (either alphabet, padding optional) of the node id and the public key.
std::pair<Ntor::NodeID, Ntor::PublicKey> parseCert(std::string_view cert);
std::pair<Ntor::NodeID, Ntor::PublicKey> resolve(const Obfs4CredentialSource& source);
}  // namespace Obfs4Credentials

class Obfs4ClientHandshake {
 public:
  static constexpr std::int64_t maximumHandshakeLength = 8192;
  static constexpr std::int64_t minimumReplyLength = 96;
  static constexpr std::int64_t markLength = 16;
  static constexpr std::int64_t macLength = 16;

  Obfs4ClientHandshake(Ntor::NodeID nodeID, Ntor::PublicKey serverIdentity, Ntor::Keypair keypair);

  // Representative, padding, mark and MAC; keeps the hour it was made for.
  Data generateHandshake();
  // The hello of generateHandshake() for the given seconds since 1970, for tests of the hour.
  Data generateHandshake(double secondsSince1970);
  // Given every reply byte so far: the reply's length through its MAC and the ntor key seed.
  std::pair<std::int64_t, Ntor::KeySeed> parseServerHandshake(const Data& reply);
  static std::optional<std::int64_t> locateMark(const Data& mark, const Data& buffer, std::int64_t start,
                                                std::int64_t limit);

  std::int64_t padLength() const { return padLength_; }
  const Data& epochHour() const { return epochHour_; }
  Data macKey() const;

 private:
  Data mac(ByteView data) const;

  Ntor::Keypair keypair_;
  Ntor::NodeID nodeID_;
  Ntor::PublicKey serverIdentity_;
  Data epochHour_;
  std::int64_t padLength_;
  std::optional<Ntor::Representative> serverRepresentative_;
  std::optional<Data> serverAuth_;
  std::optional<Data> serverMark_;
};

}  // namespace obfuscation
