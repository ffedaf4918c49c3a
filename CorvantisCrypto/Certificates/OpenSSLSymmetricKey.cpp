#include "CorvantisCrypto/Certificates/OpenSSLSymmetricKey.hpp"

#include <climits>
#include <utility>

#include <openssl/evp.h>

namespace corvantis::crypto {

namespace {

const unsigned char* ivPointer(std::optional<std::span<const std::uint8_t>> iv) {
  return iv ? iv->data() : nullptr;
}

}  // namespace

std::shared_ptr<OpenSSLSymmetricKey> OpenSSLSymmetricKey::create(Data rawData,
                                                                 std::shared_ptr<OpenSSLCipherAlgorithm> cipher) {
  if (!cipher) return nullptr;
  const int keyLength = EVP_CIPHER_get_key_length(cipher->opensslCipher());
  if (keyLength < 0 || rawData.size() != static_cast<std::size_t>(keyLength)) return nullptr;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return nullptr;
  if (EVP_CipherInit_ex(context, cipher->opensslCipher(), nullptr, rawData.data(), nullptr, 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return std::shared_ptr<OpenSSLSymmetricKey>(new OpenSSLSymmetricKey(std::move(rawData), std::move(cipher), context));
}

OpenSSLSymmetricKey::OpenSSLSymmetricKey(Data rawData, std::shared_ptr<OpenSSLCipherAlgorithm> cipher,
                                         EVP_CIPHER_CTX* context)
    : rawData_(std::move(rawData)), cipher_(std::move(cipher)), cipherCtx_(context) {}

OpenSSLSymmetricKey::~OpenSSLSymmetricKey() { EVP_CIPHER_CTX_free(cipherCtx_); }

bool OpenSSLSymmetricKey::ivFits(std::optional<ByteView> iv) const {
  if (!iv) return true;
  const int ivLength = EVP_CIPHER_get_iv_length(cipher_->opensslCipher());
  return ivLength >= 0 && iv->size() == static_cast<std::size_t>(ivLength);
}

std::optional<Data> OpenSSLSymmetricKey::encrypt(ByteView data, std::optional<ByteView> iv) {
  return crypt(data, iv, true);
}

std::optional<Data> OpenSSLSymmetricKey::decrypt(ByteView data, std::optional<ByteView> iv) {
  return crypt(data, iv, false);
}

std::optional<Data> OpenSSLSymmetricKey::crypt(ByteView data, std::optional<ByteView> iv,
                                                                     bool encrypt) {
  if (data.empty()) return Data{};
  if (!ivFits(iv)) return std::nullopt;
  if (EVP_CIPHER_CTX_reset(cipherCtx_) != 1) return std::nullopt;
  if (EVP_CipherInit_ex(cipherCtx_, cipher_->opensslCipher(), nullptr, rawData_.data(), ivPointer(iv),
                        encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  const int blockSize = EVP_CIPHER_CTX_get_block_size(cipherCtx_);
  if (blockSize < 0 || data.size() > static_cast<std::size_t>(INT_MAX - blockSize)) return std::nullopt;
  Data output(data.size() + static_cast<std::size_t>(blockSize));
  int updateCount = 0;
  if (EVP_CipherUpdate(cipherCtx_, output.data(), &updateCount, data.data(), static_cast<int>(data.size())) != 1) {
    return std::nullopt;
  }
  int finalCount = 0;
  if (EVP_CipherFinal_ex(cipherCtx_, output.data() + updateCount, &finalCount) != 1) return std::nullopt;
  output.resize(static_cast<std::size_t>(updateCount + finalCount));
  return output;
}

std::shared_ptr<OpenSSLSymmetricCipherStream> OpenSSLSymmetricKey::makeCipherStream(std::optional<ByteView> iv,
                                                                                    bool encrypt,
                                                                                    bool disablePadding) const {
  if (!ivFits(iv)) return nullptr;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return nullptr;
  // From here the stream owns the context and frees it on every path.
  std::shared_ptr<OpenSSLSymmetricCipherStream> stream(new OpenSSLSymmetricCipherStream(context));
  if (EVP_CipherInit_ex(context, cipher_->opensslCipher(), nullptr, rawData_.data(), ivPointer(iv),
                        encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  if (disablePadding && EVP_CIPHER_CTX_set_padding(context, 0) != 1) return nullptr;
  return stream;
}

}  // namespace corvantis::crypto
