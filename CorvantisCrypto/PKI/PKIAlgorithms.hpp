// What the PKI builder is asked to make: the key algorithm, the named curves it knows without
// asking OpenSSL, and the signing digest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace corvantis::crypto {

class Key;

enum class ECCurve { secp256r1, secp384r1, secp521r1 };

std::string_view rawValue(ECCurve curve);
// Exact raw values only: letter case counts and other names of the same curve give nullopt.
std::optional<ECCurve> ecCurveFromRawValue(std::string_view text);
const std::array<ECCurve, 3>& allECCurves();
std::int32_t curveNID(ECCurve curve);

struct KeyAlgorithm {
  enum class Kind { rsa, ec, ecOpenSSL, ed25519, ed448 };

  static KeyAlgorithm rsa(std::int64_t bits, std::int64_t exponent = 65537) {
    return {Kind::rsa, bits, exponent, ECCurve::secp256r1, {}};
  }
  static KeyAlgorithm ec(ECCurve curve) { return {Kind::ec, 0, 0, curve, {}}; }
  static KeyAlgorithm ecOpenSSL(std::string named) { return {Kind::ecOpenSSL, 0, 0, ECCurve::secp256r1, std::move(named)}; }
  static KeyAlgorithm ed25519() { return {Kind::ed25519, 0, 0, ECCurve::secp256r1, {}}; }
  static KeyAlgorithm ed448() { return {Kind::ed448, 0, 0, ECCurve::secp256r1, {}}; }

  // Payload fields outside the case stay at the values the constructors above give them, so
  // comparing every field compares case and payload.
  Kind kind;
  std::int64_t bits;
  std::int64_t exponent;
  ECCurve curve;
  std::string named;

  friend bool operator==(const KeyAlgorithm&, const KeyAlgorithm&) = default;
};

enum class SignatureDigest { automatic, sha256, sha384, sha512 };

namespace PKIBuilder {

// The digest to sign with for `key`; nullptr when the key signs the data itself (EdDSA).
// Throws PKIError::unsupported for a digest chosen for EdDSA and for automatic on other key types.
const EVP_MD* messageDigest(const Key& key, SignatureDigest digest);

}  // namespace PKIBuilder

}  // namespace corvantis::crypto

template <>
struct std::hash<corvantis::crypto::KeyAlgorithm> {
  std::size_t operator()(const corvantis::crypto::KeyAlgorithm& value) const noexcept;
};
