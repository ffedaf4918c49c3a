#include "CorvantisCrypto/Certificates/OpenSSLSymmetricCipherStream.hpp"

#include <climits>

#include <openssl/evp.h>

namespace corvantis::crypto {

OpenSSLSymmetricCipherStream::~OpenSSLSymmetricCipherStream() { EVP_CIPHER_CTX_free(cipherCtx_); }

std::optional<Data> OpenSSLSymmetricCipherStream::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return Data{};
  const int blockSize = EVP_CIPHER_CTX_get_block_size(cipherCtx_);
  if (blockSize < 0 || data.size() > static_cast<std::size_t>(INT_MAX - blockSize)) return std::nullopt;
  Data output(data.size() + static_cast<std::size_t>(blockSize));
  int written = 0;
  if (EVP_CipherUpdate(cipherCtx_, output.data(), &written, data.data(), static_cast<int>(data.size())) != 1) {
    return std::nullopt;
  }
  output.resize(static_cast<std::size_t>(written));
  return output;
}

}  // namespace corvantis::crypto
