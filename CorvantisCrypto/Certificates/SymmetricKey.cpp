#include "CorvantisCrypto/Certificates/SymmetricKey.hpp"

#include <utility>

namespace corvantis::crypto {

std::optional<SymmetricKey> SymmetricKey::create(Data rawData, CipherAlgorithm algorithm) {
  auto cipher = OpenSSLCipherAlgorithm::create(algorithm);
  if (!cipher) return std::nullopt;
  auto key = OpenSSLSymmetricKey::create(std::move(rawData), std::move(cipher));
  if (!key) return std::nullopt;
  return SymmetricKey(std::move(key));
}

std::shared_ptr<SymmetricKey::CTRStream> SymmetricKey::ctrStream(std::optional<ByteView> iv) const {
  switch (opensslKey_->cipher()->cipherAlgorithm()) {
    case CipherAlgorithm::aes128ctr:
    case CipherAlgorithm::aes192ctr:
    case CipherAlgorithm::aes256ctr:
      break;
    default:
      return nullptr;
  }
  auto stream = opensslKey_->makeCipherStream(iv, true, true);
  if (!stream) return nullptr;
  return std::make_shared<CTRStream>(std::move(stream));
}

}  // namespace corvantis::crypto
