// What a key's backing offers: its description and its external forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"

namespace corvantis::crypto {

class KeyBacking {
 public:
  virtual ~KeyBacking() = default;

  virtual bool isSecurityFramework() const = 0;
  virtual Key::KeyClass keyClass() const = 0;
  virtual Key::KeyType keyType() const = 0;
  virtual std::int64_t keySize() const = 0;

  // The key in its binary form (DER for OpenSSL keys).
  virtual std::optional<Data> rawData() const = 0;
  // Unencrypted PKCS#8 in PEM armour; private keys only.
  virtual std::optional<Data> pkcs8Data() const = 0;
  // rawData() in base64 without line breaks.
  virtual std::optional<std::string> base64String() const = 0;
  virtual std::optional<std::string> pemString() const = 0;

  virtual Key::SignatureResult sign(std::span<const std::uint8_t> data,
                                    std::optional<Key::SignatureAlgorithm> algorithm) const = 0;
  // Backings that log in (a token's) keep that login in `logins`; the others just sign.
  virtual Key::SignatureResult signKeepingLogin(std::span<const std::uint8_t> data,
                                                std::optional<Key::SignatureAlgorithm> algorithm,
                                                platform::TokenLogins&) const {
    return sign(data, algorithm);
  }
  virtual Key::VerificationResult verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data,
                                         std::optional<Key::SignatureAlgorithm> algorithm) const = 0;
  virtual std::optional<Data> encrypt(std::span<const std::uint8_t> data, Key::EncryptionAlgorithm algorithm) const = 0;
  virtual std::optional<Data> decrypt(std::span<const std::uint8_t> data, Key::EncryptionAlgorithm algorithm,
                                      bool removePadding) const = 0;
};

}  // namespace corvantis::crypto
