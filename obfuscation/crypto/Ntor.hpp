// The client side of obfs4's ntor handshake ("ntor-curve25519-sha256-1"), its key types and key
// expansion, and the Curve25519 keypairs whose public keys travel as Elligator2 representatives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation::Ntor {

// Fixed-length values compare byte by byte; a wrong length throws VpnObfsError::invalidArgument.
struct NodeID {
  Data raw;  // 20 bytes
  static NodeID fromBytes(ByteView bytes);
  static NodeID fromHex(std::string_view text);
  std::string hex() const;
  bool operator==(const NodeID&) const = default;
};

struct Representative {
  Data raw;  // 32 bytes
  static Representative fromBytes(ByteView bytes);
  std::string hex() const;
  bool operator==(const Representative&) const = default;
};

struct PublicKey {
  Data raw;  // 32 bytes, the u-coordinate little-endian
  static PublicKey fromBytes(ByteView bytes);
  static PublicKey fromHex(std::string_view text);
  // The point the representative stands for; its top two bits are ignored.
  static PublicKey fromRepresentative(const Representative& representative);
  std::string hex() const;
  bool operator==(const PublicKey&) const = default;
};

struct PrivateKey {
  Data raw;  // 32 bytes as drawn; X25519 clamps them when used
  static PrivateKey fromBytes(ByteView bytes);
  std::string hex() const;
  bool operator==(const PrivateKey&) const = default;
};

struct KeySeed {
  Data raw;  // 32 bytes
  bool operator==(const KeySeed&) const = default;
};

struct Auth {
  Data raw;  // 32 bytes
  bool operator==(const Auth&) const = default;
};

struct Keypair {
  PublicKey publicKey;
  PrivateKey privateKey;
  std::optional<Representative> representative;  // only for Elligator2 keypairs

  // With elligator, draws until the dirty public key has a representative. Throws
  // VpnObfsError::startup when the generator fails.
  static Keypair generate(bool elligator);
};

struct HandshakeResult {
  bool success = false;  // false when either shared point was all zero; the caller must refuse
  KeySeed keySeed;
  Auth auth;             // compare with the server's in constant time
};

const Data& protocolID();
const Data& tMac();
const Data& tKey();
const Data& tVerify();
const Data& mExpand();

// x is the keypair's private key, X its public key, Y the server's ephemeral key, B the
// bridge's identity key. Both outputs are computed whatever the flag says.
HandshakeResult clientHandshake(const Keypair& keypair, const PublicKey& serverPublicKey, const PublicKey& identityKey,
                                const NodeID& nodeID);
// HKDF-SHA256 with the key seed, salt tKey and info mExpand; the HKDF length rules apply.
Data expandKey(ByteView seed, std::int64_t length);

// Scalar and point are 32 bytes. All zero when the result is the identity (a low-order point).
Data x25519(ByteView scalar, ByteView point);
PublicKey x25519PublicKey(const PrivateKey& privateKey);
Data elligatorMap(ByteView representative);
// secretPrefix is EXP(Y,x) followed by EXP(B,x).
std::pair<KeySeed, Auth> keySeedAndAuth(ByteView secretPrefix, const NodeID& nodeID, const PublicKey& identityKey,
                                        const PublicKey& clientPublicKey, const PublicKey& serverPublicKey);

}  // namespace obfuscation::Ntor
