// One owned EVP_PKEY with its class, and the OpenSSL readers of key files and texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/types.h>

#include "CorvantisCrypto/Certificates/Key.hpp"

namespace corvantis::crypto {

class OpenSSLKey final {
 public:
  using ByteView = std::span<const std::uint8_t>;

  // Takes ownership of `key`. nullptr for any algorithm but RSA, DSA, EC, Ed25519 and Ed448, in
  // which case the handle has been freed: the caller never frees what it passed in.
  static std::shared_ptr<OpenSSLKey> create(EVP_PKEY* key, Key::KeyClass keyClass);

  // The class comes from the first PEM block's label ("... PRIVATE KEY" or "... PUBLIC KEY");
  // any other first block gives nullptr. An absent password is the empty one.
  static std::shared_ptr<OpenSSLKey> readPEM(ByteView data, const std::optional<std::string>& password);
  // The archive's private key only; nothing for one that asks for more key-derivation work
  // than real files do.
  static std::shared_ptr<OpenSSLKey> readPKCS12(ByteView data, const std::optional<std::string>& password);
  // SubjectPublicKeyInfo, or any private form d2i_AutoPrivateKey knows; without an expected
  // class the public form is tried first. Every byte must be consumed.
  static std::shared_ptr<OpenSSLKey> readDER(ByteView data, std::optional<Key::KeyClass> keyClass = std::nullopt,
                                             std::optional<Key::KeyType> keyType = std::nullopt);

  OpenSSLKey(const OpenSSLKey&) = delete;
  OpenSSLKey& operator=(const OpenSSLKey&) = delete;
  ~OpenSSLKey();

  EVP_PKEY* key() const { return key_; }
  Key::KeyClass keyClass() const { return keyClass_; }
  Key::KeyType keyType() const { return keyType_; }

 private:
  OpenSSLKey(EVP_PKEY* key, Key::KeyClass keyClass, Key::KeyType keyType)
      : key_(key), keyClass_(keyClass), keyType_(keyType) {}

  EVP_PKEY* key_;
  Key::KeyClass keyClass_;
  Key::KeyType keyType_;
};

// OpenSSL's pem_password_cb: copies the zero-terminated text at `userData` into `buffer`, cut to
// size - 1 bytes, and returns the count. 0 for no buffer or a size below 1; no user data writes
// an empty text.
int opensslPasswordCallback(char* buffer, int size, int rwflag, void* userData);

}  // namespace corvantis::crypto
