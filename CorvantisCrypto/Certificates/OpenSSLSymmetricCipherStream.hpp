// A cipher context that keeps its state from one update to the next (counter mode). It is
// never finalised, so it has no last block and no padding step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <openssl/types.h>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

class OpenSSLSymmetricKey;

class OpenSSLSymmetricCipherStream final {
 public:
  OpenSSLSymmetricCipherStream(const OpenSSLSymmetricCipherStream&) = delete;
  OpenSSLSymmetricCipherStream& operator=(const OpenSSLSymmetricCipherStream&) = delete;
  ~OpenSSLSymmetricCipherStream();

  // The output for the next piece of input; empty in, empty out. nullopt when OpenSSL fails,
  // after which the stream is left as it is.
  std::optional<Data> update(std::span<const std::uint8_t> data);

  EVP_CIPHER_CTX* cipherCtx() const { return cipherCtx_; }

 private:
  friend class OpenSSLSymmetricKey;
  explicit OpenSSLSymmetricCipherStream(EVP_CIPHER_CTX* context) : cipherCtx_(context) {}

  EVP_CIPHER_CTX* cipherCtx_;
};

}  // namespace corvantis::crypto
