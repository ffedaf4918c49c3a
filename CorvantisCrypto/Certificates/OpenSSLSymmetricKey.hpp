// Raw key bytes bound to one OpenSSL cipher, with one-shot encryption and decryption and the
// factory of cipher streams. One key serves one thread at a time: its one-shot runs share a
// single cipher context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/types.h>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLCipherAlgorithm.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLSymmetricCipherStream.hpp"

namespace corvantis::crypto {

class OpenSSLSymmetricKey final {
 public:
  using ByteView = std::span<const std::uint8_t>;

  // nullptr when the key is not exactly the cipher's key length (OpenSSL would read that many
  // bytes whatever we hand it), or when the cipher context cannot be set up.
  static std::shared_ptr<OpenSSLSymmetricKey> create(Data rawData,
                                                     std::shared_ptr<OpenSSLCipherAlgorithm> cipher);

  OpenSSLSymmetricKey(const OpenSSLSymmetricKey&) = delete;
  OpenSSLSymmetricKey& operator=(const OpenSSLSymmetricKey&) = delete;
  ~OpenSSLSymmetricKey();

  // One complete cipher run with OpenSSL's default padding (PKCS#7 for CBC). Empty input gives
  // empty output without touching OpenSSL. nullopt on any failure, including an IV whose length
  // is not the cipher's IV length and a bad padding on decryption.
  std::optional<Data> encrypt(ByteView data, std::optional<ByteView> iv = std::nullopt);
  std::optional<Data> decrypt(ByteView data, std::optional<ByteView> iv = std::nullopt);
  std::optional<Data> crypt(ByteView data, std::optional<ByteView> iv, bool encrypt);

  // A new stream with its own context; nullptr when the IV has the wrong length or OpenSSL
  // refuses.
  std::shared_ptr<OpenSSLSymmetricCipherStream> makeCipherStream(std::optional<ByteView> iv, bool encrypt,
                                                                 bool disablePadding) const;

  const Data& rawData() const { return rawData_; }
  const std::shared_ptr<OpenSSLCipherAlgorithm>& cipher() const { return cipher_; }
  EVP_CIPHER_CTX* cipherCtx() const { return cipherCtx_; }

 private:
  OpenSSLSymmetricKey(Data rawData, std::shared_ptr<OpenSSLCipherAlgorithm> cipher, EVP_CIPHER_CTX* context);
  bool ivFits(std::optional<ByteView> iv) const;

  Data rawData_;
  std::shared_ptr<OpenSSLCipherAlgorithm> cipher_;
  EVP_CIPHER_CTX* cipherCtx_;
};

}  // namespace corvantis::crypto
