// The backing of a private key that stays on a smart card or token: it signs there, after a
// login whose PIN the user gives through the installed prompt. The user interface installs the
// prompt with setTokenPinPrompt; until it does, a token that needs a PIN cannot sign.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "platform/security/TokenIdentities.hpp"

namespace corvantis::crypto {

struct TokenPinRequest {
  std::string tokenLabel;
};

// Runs on the main thread and blocks until the user answers; the PIN, or nothing for "Cancel".
using TokenPinPrompt = std::function<std::optional<std::string>(const TokenPinRequest&)>;

// Process-wide; an empty function removes the prompt.
void setTokenPinPrompt(TokenPinPrompt prompt);

class TokenKeyBacking final : public KeyBacking {
 public:
  // `publicKey` is the certificate's key, which checks and encrypts in its place.
  TokenKeyBacking(std::shared_ptr<const platform::TokenKey> tokenKey, std::shared_ptr<Key> publicKey)
      : tokenKey_(std::move(tokenKey)), publicKey_(std::move(publicKey)) {}

  bool isSecurityFramework() const override { return false; }
  Key::KeyClass keyClass() const override { return Key::KeyClass::privateKey; }
  Key::KeyType keyType() const override;
  std::int64_t keySize() const override { return tokenKey_->keySizeInBits(); }

  // The key never leaves the token.
  std::optional<Data> rawData() const override { return std::nullopt; }
  std::optional<Data> pkcs8Data() const override { return std::nullopt; }
  std::optional<std::string> base64String() const override { return std::nullopt; }
  std::optional<std::string> pemString() const override { return std::nullopt; }

  // RSA: rsaRawPKCS1 (the caller's DigestInfo) and the PSS algorithms (a digest); EC: ecdsa and
  // the ECDSA digest algorithms. Anything else is reported as unsupported.
  Key::SignatureResult sign(std::span<const std::uint8_t> data,
                            std::optional<Key::SignatureAlgorithm> algorithm) const override;
  Key::SignatureResult signKeepingLogin(std::span<const std::uint8_t> data,
                                        std::optional<Key::SignatureAlgorithm> algorithm,
                                        platform::TokenLogins& logins) const override;
  Key::VerificationResult verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                                 std::optional<Key::SignatureAlgorithm> algorithm) const override;
  std::optional<Data> encrypt(std::span<const std::uint8_t> data, Key::EncryptionAlgorithm algorithm) const override;
  std::optional<Data> decrypt(std::span<const std::uint8_t>, Key::EncryptionAlgorithm, bool) const override {
    return std::nullopt;
  }

 private:
  Key::SignatureResult signOnToken(std::span<const std::uint8_t> data, std::optional<Key::SignatureAlgorithm> algorithm,
                                   platform::TokenLogins* logins) const;

  std::shared_ptr<const platform::TokenKey> tokenKey_;
  std::shared_ptr<Key> publicKey_;
};

}  // namespace corvantis::crypto
