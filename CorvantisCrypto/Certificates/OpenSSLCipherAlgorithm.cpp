#include "CorvantisCrypto/Certificates/OpenSSLCipherAlgorithm.hpp"

#include <string>

#include <openssl/evp.h>

namespace corvantis::crypto {

std::shared_ptr<OpenSSLCipherAlgorithm> OpenSSLCipherAlgorithm::create(CipherAlgorithm algorithm) {
  const std::string name(rawValue(algorithm));
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  if (cipher == nullptr) return nullptr;
  return std::shared_ptr<OpenSSLCipherAlgorithm>(new OpenSSLCipherAlgorithm(algorithm, cipher));
}

OpenSSLCipherAlgorithm::OpenSSLCipherAlgorithm(CipherAlgorithm algorithm, EVP_CIPHER* cipher)
    : cipherAlgorithm_(algorithm), opensslCipher_(cipher) {}

OpenSSLCipherAlgorithm::~OpenSSLCipherAlgorithm() { EVP_CIPHER_free(opensslCipher_); }

}  // namespace corvantis::crypto
