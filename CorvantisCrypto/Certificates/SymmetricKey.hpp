// The library's AES key: whole-message encryption and decryption, and counter-mode streams.
//
//   auto key = SymmetricKey::create(keyBytes, CipherAlgorithm::aes128ctr);
//   auto stream = key->ctrStream(iv16);
//   auto out = stream->update(chunk);   // same bytes however the input is split
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/CipherAlgorithm.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLSymmetricKey.hpp"

namespace corvantis::crypto {

struct InitializationVector {
  Data rawData;
};

// Copies share one key object and its single cipher context, so whole-message calls on a key and
// its copies must come from one thread at a time. Streams have contexts of their own.
class SymmetricKey {
 public:
  using ByteView = std::span<const std::uint8_t>;

  // AES in counter mode carried across chunks: the IV is the first counter block, incremented
  // as a 128-bit big-endian number per block; leftover keystream is used by the next update.
  // Encrypting and decrypting are the same operation. One stream serves one caller at a time.
  class CTRStream {
   public:
    explicit CTRStream(std::shared_ptr<OpenSSLSymmetricCipherStream> stream) : opensslStream_(std::move(stream)) {}

    // As many bytes as given; empty in, empty out; nullopt when OpenSSL fails.
    std::optional<Data> update(ByteView data) { return opensslStream_->update(data); }

    const std::shared_ptr<OpenSSLSymmetricCipherStream>& opensslStream() const { return opensslStream_; }

   private:
    std::shared_ptr<OpenSSLSymmetricCipherStream> opensslStream_;
  };

  // nullopt when OpenSSL cannot fetch the cipher or the key is not the cipher's key length.
  static std::optional<SymmetricKey> create(Data rawData, CipherAlgorithm algorithm);

  // One whole message; empty in, empty out; nullopt on failure (bad padding, wrong IV length).
  std::optional<Data> encrypt(ByteView data, std::optional<ByteView> iv = std::nullopt) const {
    return opensslKey_->encrypt(data, iv);
  }
  std::optional<Data> decrypt(ByteView data, std::optional<ByteView> iv = std::nullopt) const {
    return opensslKey_->decrypt(data, iv);
  }

  // Only the three counter-mode algorithms stream; nullptr for the others, for an IV that is not
  // 16 bytes, or when OpenSSL refuses.
  std::shared_ptr<CTRStream> ctrStream(std::optional<ByteView> iv = std::nullopt) const;

  const std::shared_ptr<OpenSSLSymmetricKey>& opensslKey() const { return opensslKey_; }

 private:
  explicit SymmetricKey(std::shared_ptr<OpenSSLSymmetricKey> key) : opensslKey_(std::move(key)) {}

  std::shared_ptr<OpenSSLSymmetricKey> opensslKey_;
};

}  // namespace corvantis::crypto
