// The UniformDH exchange of obfs3 and ScrambleSuit: Diffie-Hellman in the 1536-bit MODP group
// (RFC 3526, generator 2) whose public values look uniformly random as 192 plain bytes.
#pragma once

#include <cstdint>

#include "CorvantisCrypto/Certificates/BigNumber.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation::UniformDH {

using corvantis::crypto::BigNumber;

inline constexpr std::int64_t keyLength = 192;

// Built once, on first use; never change them (BigNumber handles share their object).
const BigNumber& prime();
const BigNumber& generator();

struct PublicKey {
  Data raw;         // 192 bytes as on the wire
  BigNumber value;  // strictly between 1 and p - 1

  // Throws VpnObfsError: invalidArgument for a length other than 192, protocolViolation for a
  // value outside (1, p - 1).
  static PublicKey fromBytes(ByteView bytes);
};

struct PrivateKey {
  BigNumber privateValue;  // the secret exponent, always even
  PublicKey publicKey;     // X, or p - X when the secret bytes were odd

  // 192 secret bytes; all zero throws VpnObfsError::startup.
  static PrivateKey fromBytes(ByteView bytes);
  static PrivateKey generate();
};

// Exactly 192 bytes, leading zeros kept; throws VpnObfsError::protocolViolation on failure.
Data sharedSecret(const PrivateKey& privateKey, const PublicKey& peerPublicKey);

}  // namespace obfuscation::UniformDH
