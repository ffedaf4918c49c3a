// One OpenSSL cipher, fetched by the name of a CipherAlgorithm case.
#pragma once

#include <memory>

#include <openssl/types.h>

#include "CorvantisCrypto/Certificates/CipherAlgorithm.hpp"

namespace corvantis::crypto {

class OpenSSLCipherAlgorithm final {
 public:
  // nullptr when OpenSSL offers no cipher of that name.
  static std::shared_ptr<OpenSSLCipherAlgorithm> create(CipherAlgorithm algorithm);

  OpenSSLCipherAlgorithm(const OpenSSLCipherAlgorithm&) = delete;
  OpenSSLCipherAlgorithm& operator=(const OpenSSLCipherAlgorithm&) = delete;
  ~OpenSSLCipherAlgorithm();

  CipherAlgorithm cipherAlgorithm() const { return cipherAlgorithm_; }
  const EVP_CIPHER* opensslCipher() const { return opensslCipher_; }

 private:
  OpenSSLCipherAlgorithm(CipherAlgorithm algorithm, EVP_CIPHER* cipher);

  CipherAlgorithm cipherAlgorithm_;
  EVP_CIPHER* opensslCipher_;
};

}  // namespace corvantis::crypto
