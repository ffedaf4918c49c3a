#include "CorvantisCrypto/PKI/PKIAlgorithms.hpp"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/PKI/HashMix.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

namespace corvantis::crypto {

std::string_view rawValue(ECCurve curve) {
  switch (curve) {
    case ECCurve::secp256r1: return "secp256r1";
    case ECCurve::secp384r1: return "secp384r1";
    case ECCurve::secp521r1: return "secp521r1";
  }
  return {};
}

const std::array<ECCurve, 3>& allECCurves() {
  static const std::array<ECCurve, 3> curves{ECCurve::secp256r1, ECCurve::secp384r1, ECCurve::secp521r1};
  return curves;
}

std::optional<ECCurve> ecCurveFromRawValue(std::string_view text) {
  for (const ECCurve curve : allECCurves()) {
    if (rawValue(curve) == text) return curve;
  }
  return std::nullopt;
}

std::int32_t curveNID(ECCurve curve) {
  switch (curve) {
    case ECCurve::secp256r1: return NID_X9_62_prime256v1;
    case ECCurve::secp384r1: return NID_secp384r1;
    case ECCurve::secp521r1: return NID_secp521r1;
  }
  return 0;
}

const EVP_MD* PKIBuilder::messageDigest(const Key& key, SignatureDigest digest) {
  const bool edDSA = key.keyType() == Key::KeyType::ed25519 || key.keyType() == Key::KeyType::ed448;
  switch (digest) {
    case SignatureDigest::sha256:
    case SignatureDigest::sha384:
    case SignatureDigest::sha512:
      if (edDSA) throw PKIError::unsupported("EdDSA keys do not support externally selected digests");
      if (digest == SignatureDigest::sha256) return EVP_sha256();
      return digest == SignatureDigest::sha384 ? EVP_sha384() : EVP_sha512();
    case SignatureDigest::automatic: break;
  }
  switch (key.keyType()) {
    case Key::KeyType::ed25519:
    case Key::KeyType::ed448: return nullptr;
    case Key::KeyType::ec:
      if (key.keySize() >= 521) return EVP_sha512();
      if (key.keySize() >= 384) return EVP_sha384();
      return EVP_sha256();
    case Key::KeyType::rsa:
    case Key::KeyType::dsa: return EVP_sha256();
    default: break;
  }
  throw PKIError::unsupported("Automatic digest selection does not support key type " +
                              std::string(rawValue(key.keyType())));
}

}  // namespace corvantis::crypto

std::size_t std::hash<corvantis::crypto::KeyAlgorithm>::operator()(
    const corvantis::crypto::KeyAlgorithm& value) const noexcept {
  std::size_t seed = std::hash<int>()(static_cast<int>(value.kind));
  const auto mix = [&seed](std::size_t h) { seed = corvantis::crypto::hashMix(seed, h); };
  mix(std::hash<std::int64_t>()(value.bits));
  mix(std::hash<std::int64_t>()(value.exponent));
  mix(std::hash<int>()(static_cast<int>(value.curve)));
  mix(std::hash<std::string>()(value.named));
  return seed;
}
