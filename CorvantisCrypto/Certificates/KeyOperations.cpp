// Signing, verification, encryption and decryption of OpenSSL-backed keys.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLError.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"

namespace corvantis::crypto {

namespace {

using Algorithm = Key::SignatureAlgorithm;
using KeyType = Key::KeyType;

enum class DigestKind { none, sha1, sha224, sha256, sha384, sha512 };

struct Descriptor {
  KeyType keyType;
  int rsaPadding;  // 0: not set
  DigestKind digest;
  bool setsDigest;
  bool setsPSSSaltLength;
};

Descriptor descriptor(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::rsaRaw: return {KeyType::rsa, RSA_NO_PADDING, DigestKind::none, false, false};
    case Algorithm::rsaRawPKCS1: return {KeyType::rsa, RSA_PKCS1_PADDING, DigestKind::none, false, false};
    case Algorithm::ecdsa: return {KeyType::ec, 0, DigestKind::none, false, false};
    case Algorithm::ecdsaSHA1: return {KeyType::ec, 0, DigestKind::sha1, false, false};
    case Algorithm::ecdsaSHA224: return {KeyType::ec, 0, DigestKind::sha224, false, false};
    case Algorithm::ecdsaSHA256: return {KeyType::ec, 0, DigestKind::sha256, false, false};
    case Algorithm::ecdsaSHA384: return {KeyType::ec, 0, DigestKind::sha384, false, false};
    case Algorithm::ecdsaSHA512: return {KeyType::ec, 0, DigestKind::sha512, false, false};
    case Algorithm::rsaPSSSHA1: return {KeyType::rsa, RSA_PKCS1_PSS_PADDING, DigestKind::sha1, true, true};
    case Algorithm::rsaPSSSHA224: return {KeyType::rsa, RSA_PKCS1_PSS_PADDING, DigestKind::sha224, true, true};
    case Algorithm::rsaPSSSHA256: return {KeyType::rsa, RSA_PKCS1_PSS_PADDING, DigestKind::sha256, true, true};
    case Algorithm::rsaPSSSHA384: return {KeyType::rsa, RSA_PKCS1_PSS_PADDING, DigestKind::sha384, true, true};
    case Algorithm::rsaPSSSHA512: return {KeyType::rsa, RSA_PKCS1_PSS_PADDING, DigestKind::sha512, true, true};
    case Algorithm::ed25519: return {KeyType::ed25519, 0, DigestKind::none, false, false};
    case Algorithm::ed448: return {KeyType::ed448, 0, DigestKind::none, false, false};
  }
  return {KeyType::aes, 0, DigestKind::none, false, false};
}

std::optional<std::size_t> digestLength(DigestKind kind) {
  switch (kind) {
    case DigestKind::none: return std::nullopt;
    case DigestKind::sha1: return 20;
    case DigestKind::sha224: return 28;
    case DigestKind::sha256: return 32;
    case DigestKind::sha384: return 48;
    case DigestKind::sha512: return 64;
  }
  return std::nullopt;
}

const EVP_MD* digestObject(DigestKind kind) {
  switch (kind) {
    case DigestKind::sha1: return EVP_sha1();
    case DigestKind::sha224: return EVP_sha224();
    case DigestKind::sha256: return EVP_sha256();
    case DigestKind::sha384: return EVP_sha384();
    case DigestKind::sha512: return EVP_sha512();
    case DigestKind::none: return nullptr;
  }
  return nullptr;
}

std::optional<Algorithm> defaultAlgorithm(KeyType type) {
  switch (type) {
    case KeyType::rsa: return Algorithm::rsaRaw;
    case KeyType::ec: return Algorithm::ecdsa;
    case KeyType::ed25519: return Algorithm::ed25519;
    case KeyType::ed448: return Algorithm::ed448;
    case KeyType::dsa:
    case KeyType::aes: return std::nullopt;
  }
  return std::nullopt;
}

bool isEdDSA(Algorithm algorithm) { return algorithm == Algorithm::ed25519 || algorithm == Algorithm::ed448; }

// Padding, digest and salt length as the algorithm asks; false when OpenSSL refuses one.
bool configure(EVP_PKEY_CTX* ctx, const Descriptor& d) {
  if (d.rsaPadding != 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, d.rsaPadding) != 1) return false;
  if (d.setsDigest && EVP_PKEY_CTX_set_signature_md(ctx, digestObject(d.digest)) != 1) return false;
  if (d.setsPSSSaltLength && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) != 1) return false;
  return true;
}

struct PKeyCtx {
  EVP_PKEY_CTX* ctx;
  ~PKeyCtx() { EVP_PKEY_CTX_free(ctx); }
};
struct MDCtx {
  EVP_MD_CTX* ctx;
  ~MDCtx() { EVP_MD_CTX_free(ctx); }
};

Key::SignatureResult failure(std::string_view fallback) { return {std::nullopt, opensslErrorDescription(fallback)}; }
Key::VerificationResult verifyFailure(std::string_view fallback) {
  return {false, opensslErrorDescription(fallback)};
}

Key::SignatureResult signEdDSA(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  ERR_clear_error();
  MDCtx md{EVP_MD_CTX_new()};
  if (md.ctx == nullptr) return failure("Unable to create OpenSSL digest context");
  if (EVP_DigestSignInit(md.ctx, nullptr, nullptr, nullptr, key) != 1) {
    return failure("Unable to initialize EdDSA signing");
  }
  std::size_t length = 0;
  if (EVP_DigestSign(md.ctx, nullptr, &length, data.data(), data.size()) != 1) {
    return failure("Unable to calculate EdDSA signature length");
  }
  Data signature(length);
  if (EVP_DigestSign(md.ctx, signature.data(), &length, data.data(), data.size()) != 1) {
    return failure("Unable to sign EdDSA message");
  }
  signature.resize(std::min(length, signature.size()));
  return {std::move(signature), std::nullopt};
}

Key::VerificationResult verifyEdDSA(EVP_PKEY* key, std::span<const std::uint8_t> signature,
                                    std::span<const std::uint8_t> data) {
  ERR_clear_error();
  MDCtx md{EVP_MD_CTX_new()};
  if (md.ctx == nullptr) return verifyFailure("Unable to create OpenSSL digest context");
  if (EVP_DigestVerifyInit(md.ctx, nullptr, nullptr, nullptr, key) != 1) {
    return verifyFailure("Unable to initialize EdDSA verification");
  }
  const int result = EVP_DigestVerify(md.ctx, signature.data(), signature.size(), data.data(), data.size());
  if (result == 1) return {true, std::nullopt};
  if (result == 0) {
    ERR_clear_error();
    return {false, std::nullopt};
  }
  return verifyFailure("Unable to verify EdDSA signature");
}

// One RSA encryption or decryption; nothing when any step fails.
template <typename Init, typename Run>
std::optional<Data> rsaCipher(EVP_PKEY* key, KeyType type, Key::EncryptionAlgorithm algorithm,
                              std::span<const std::uint8_t> data, Init init, Run run, bool strictPKCS1) {
  if (type != KeyType::rsa) return std::nullopt;
  ERR_clear_error();
  PKeyCtx ctx{EVP_PKEY_CTX_new(key, nullptr)};
  if (ctx.ctx == nullptr || init(ctx.ctx) != 1) return std::nullopt;
  const int padding = algorithm == Key::EncryptionAlgorithm::rsaRaw ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.ctx, padding) != 1) return std::nullopt;
  if (strictPKCS1 && padding == RSA_PKCS1_PADDING) {
    // A bad block must be an error, never a made-up substitute message.
    unsigned int implicitRejection = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection), OSSL_PARAM_END};
    if (EVP_PKEY_CTX_set_params(ctx.ctx, params) != 1) return std::nullopt;
  }
  std::size_t length = 0;
  if (run(ctx.ctx, nullptr, &length, data.data(), data.size()) != 1) return std::nullopt;
  Data out(length);
  if (run(ctx.ctx, out.data(), &length, data.data(), data.size()) != 1) return std::nullopt;
  out.resize(std::min(length, out.size()));
  return out;
}

}  // namespace

KeyType keyType(Key::SignatureAlgorithm algorithm) { return descriptor(algorithm).keyType; }

std::optional<std::size_t> requiredDigestLength(Key::SignatureAlgorithm algorithm) {
  return digestLength(descriptor(algorithm).digest);
}

Data removingPKCS1Padding(std::span<const std::uint8_t> block) {
  const Data unchanged(block.begin(), block.end());
  if (block.size() < 4 || block[0] != 0x00 || (block[1] != 0x01 && block[1] != 0x02)) return unchanged;
  for (std::size_t i = 1; i < block.size(); ++i) {
    if (block[i] != 0x00) continue;
    if (i + 1 == block.size()) return unchanged;
    return Data(block.begin() + static_cast<std::ptrdiff_t>(i + 1), block.end());
  }
  return unchanged;
}

bool verifyPKCS1v15DigestSignature(const Key& publicKey, std::span<const std::uint8_t> signature,
                                   std::span<const std::uint8_t> digest) {
  auto backing = std::dynamic_pointer_cast<OpenSSLKeyBacking>(publicKey.keyBacking());
  if (!backing || publicKey.keyType() != KeyType::rsa) return false;
  DigestKind kind = DigestKind::none;
  for (DigestKind candidate : {DigestKind::sha1, DigestKind::sha224, DigestKind::sha256, DigestKind::sha384,
                               DigestKind::sha512}) {
    if (digestLength(candidate) == digest.size()) kind = candidate;
  }
  if (kind == DigestKind::none) return false;
  ERR_clear_error();
  PKeyCtx ctx{EVP_PKEY_CTX_new(backing->opensslKey()->key(), nullptr)};
  // With the digest set, OpenSSL rebuilds the whole 00 01 FF..FF 00 DigestInfo block and
  // compares it; nothing is parsed out of the signature itself.
  const bool ok = ctx.ctx != nullptr && EVP_PKEY_verify_init(ctx.ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.ctx, digestObject(kind)) == 1 &&
                  EVP_PKEY_verify(ctx.ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

Key::SignatureResult OpenSSLKeyBacking::sign(std::span<const std::uint8_t> data,
                                             std::optional<Key::SignatureAlgorithm> algorithm) const {
  if (!algorithm) algorithm = defaultAlgorithm(keyType());
  if (!algorithm) return {std::nullopt, "Unknown algorithm"};
  if (keyClass() != Key::KeyClass::privateKey) return {std::nullopt, "Key is not a private key"};
  const Descriptor d = descriptor(*algorithm);
  if (d.keyType != keyType()) return {std::nullopt, "Unsupported algorithm for key type"};
  if (auto length = digestLength(d.digest); length && *length != data.size()) {
    return {std::nullopt, "Invalid digest length for algorithm"};
  }
  EVP_PKEY* key = opensslKey_->key();
  if (isEdDSA(*algorithm)) return signEdDSA(key, data);

  ERR_clear_error();
  PKeyCtx ctx{EVP_PKEY_CTX_new(key, nullptr)};
  if (ctx.ctx == nullptr) return failure("Unable to create OpenSSL context");
  if (EVP_PKEY_sign_init(ctx.ctx) != 1) return failure("Unable to initialize signing");
  if (!configure(ctx.ctx, d)) return failure("Unable to configure signing");
  std::size_t length = 0;
  if (EVP_PKEY_sign(ctx.ctx, nullptr, &length, data.data(), data.size()) != 1) {
    return failure("Unable to calculate signature length");
  }
  Data signature(length);
  if (EVP_PKEY_sign(ctx.ctx, signature.data(), &length, data.data(), data.size()) != 1) {
    return failure("Unable to sign data");
  }
  // ECDSA signatures are often shorter than the bound OpenSSL gives first.
  signature.resize(std::min(length, signature.size()));
  return {std::move(signature), std::nullopt};
}

Key::VerificationResult OpenSSLKeyBacking::verify(std::span<const std::uint8_t> signature,
                                                  std::span<const std::uint8_t> data,
                                                  std::optional<Key::SignatureAlgorithm> algorithm) const {
  if (!algorithm) algorithm = defaultAlgorithm(keyType());
  if (!algorithm) return {false, "Unknown algorithm"};
  const Descriptor d = descriptor(*algorithm);
  if (d.keyType != keyType()) return {false, "Unsupported algorithm for key type"};
  if (auto length = digestLength(d.digest); length && *length != data.size()) {
    return {false, "Invalid digest length for algorithm"};
  }
  EVP_PKEY* key = opensslKey_->key();
  if (isEdDSA(*algorithm)) return verifyEdDSA(key, signature, data);

  ERR_clear_error();
  PKeyCtx ctx{EVP_PKEY_CTX_new(key, nullptr)};
  if (ctx.ctx == nullptr) return verifyFailure("Unable to create OpenSSL context");
  if (EVP_PKEY_verify_init(ctx.ctx) != 1) return verifyFailure("Unable to initialize verification");
  if (!configure(ctx.ctx, d)) return verifyFailure("Unable to configure verification");
  const int result = EVP_PKEY_verify(ctx.ctx, signature.data(), signature.size(), data.data(), data.size());
  if (result == 1) return {true, std::nullopt};
  if (result == 0) {
    ERR_clear_error();  // a mismatch is an answer, not an error
    return {false, std::nullopt};
  }
  return verifyFailure("Unable to verify signature");
}

std::optional<Data> OpenSSLKeyBacking::encrypt(std::span<const std::uint8_t> data,
                                               Key::EncryptionAlgorithm algorithm) const {
  return rsaCipher(opensslKey_->key(), keyType(), algorithm, data, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, false);
}

std::optional<Data> OpenSSLKeyBacking::decrypt(std::span<const std::uint8_t> data, Key::EncryptionAlgorithm algorithm,
                                               bool removePadding) const {
  auto result =
      rsaCipher(opensslKey_->key(), keyType(), algorithm, data, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, true);
  if (result && removePadding) return removingPKCS1Padding(*result);
  return result;
}

Key::SignatureResult Key::sign(ByteView data, std::optional<SignatureAlgorithm> algorithm) const {
  return keyBacking_->sign(data, algorithm);
}

Key::SignatureResult Key::sign(ByteView data, std::optional<SignatureAlgorithm> algorithm,
                               platform::TokenLogins& logins) const {
  return keyBacking_->signKeepingLogin(data, algorithm, logins);
}

Key::VerificationResult Key::verify(ByteView signature, ByteView data,
                                    std::optional<SignatureAlgorithm> algorithm) const {
  return keyBacking_->verify(signature, data, algorithm);
}

std::optional<Data> Key::encrypt(ByteView data, EncryptionAlgorithm algorithm) const {
  return keyBacking_->encrypt(data, algorithm);
}

std::optional<Data> Key::decrypt(ByteView data, EncryptionAlgorithm algorithm, bool removePadding) const {
  return keyBacking_->decrypt(data, algorithm, removePadding);
}

}  // namespace corvantis::crypto
