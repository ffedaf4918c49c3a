// The OpenSSL backing of a Key: the OpenSSL writers of its external forms.
#pragma once

#include <memory>
#include <optional>

#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"

namespace corvantis::crypto {

class OpenSSLKeyBacking final : public KeyBacking {
 public:
  // nullptr when a given expectation differs from the key's own class or type.
  static std::shared_ptr<OpenSSLKeyBacking> create(std::shared_ptr<OpenSSLKey> opensslKey,
                                                   std::optional<Key::KeyClass> keyClass = std::nullopt,
                                                   std::optional<Key::KeyType> keyType = std::nullopt);

  explicit OpenSSLKeyBacking(std::shared_ptr<OpenSSLKey> opensslKey) : opensslKey_(std::move(opensslKey)) {}

  bool isSecurityFramework() const override { return false; }
  Key::KeyClass keyClass() const override { return opensslKey_->keyClass(); }
  Key::KeyType keyType() const override { return opensslKey_->keyType(); }
  std::int64_t keySize() const override;

  // Public: DER SubjectPublicKeyInfo. Private: OpenSSL's DER form of the private key.
  std::optional<Data> rawData() const override;
  std::optional<Data> pkcs8Data() const override;
  std::optional<std::string> base64String() const override;
  // Public: "PUBLIC KEY". Private: the algorithm's own form ("RSA PRIVATE KEY", "EC PRIVATE KEY");
  // Ed25519 and Ed448 have none, so nullopt.
  std::optional<std::string> pemString() const override;

  Key::SignatureResult sign(std::span<const std::uint8_t> data,
                            std::optional<Key::SignatureAlgorithm> algorithm) const override;
  Key::VerificationResult verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                                 std::optional<Key::SignatureAlgorithm> algorithm) const override;
  std::optional<Data> encrypt(std::span<const std::uint8_t> data, Key::EncryptionAlgorithm algorithm) const override;
  std::optional<Data> decrypt(std::span<const std::uint8_t> data, Key::EncryptionAlgorithm algorithm,
                              bool removePadding) const override;

  // The form the Security framework takes: for EC the uncompressed point, followed for a private
  // key by the scalar padded to the coordinate length; for the other types rawData().
  std::optional<Data> securityRawData() const;

  const std::shared_ptr<OpenSSLKey>& opensslKey() const { return opensslKey_; }

 private:
  std::shared_ptr<OpenSSLKey> opensslKey_;
};

}  // namespace corvantis::crypto
