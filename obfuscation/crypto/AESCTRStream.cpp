#include "obfuscation/crypto/AESCTRStream.hpp"

#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {

AESCTRStream::AESCTRStream(ByteView key, ByteView iv) {
  using corvantis::crypto::CipherAlgorithm;
  if (key.empty()) throw VpnObfsError::invalidArgument("AES-CTR key is empty");
  if (iv.size() != 16) throw VpnObfsError::invalidArgument("AES-CTR IV length is invalid");
  CipherAlgorithm algorithm;
  switch (key.size()) {
    case 16: algorithm = CipherAlgorithm::aes128ctr; break;
    case 24: algorithm = CipherAlgorithm::aes192ctr; break;
    case 32: algorithm = CipherAlgorithm::aes256ctr; break;
    default: throw VpnObfsError::invalidArgument("AES-CTR key length is invalid");
  }
  auto symmetricKey = corvantis::crypto::SymmetricKey::create(Data(key.begin(), key.end()), algorithm);
  if (symmetricKey) stream = symmetricKey->ctrStream(iv);
  if (!stream) throw VpnObfsError::startup("failed to initialize AES-CTR state");
}

Data AESCTRStream::update(ByteView data) {
  if (data.empty()) return {};
  auto output = stream->update(data);
  if (!output || output->size() != data.size()) throw VpnObfsError::io("AES-CTR update failed");
  return std::move(*output);
}

}  // namespace obfuscation
