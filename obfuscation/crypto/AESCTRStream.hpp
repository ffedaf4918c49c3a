// AES in counter mode for one direction of a transport connection. The counter block starts at
// the IV and counts up big-endian per block; leftover keystream carries into the next update, so
// any split of the input gives the same bytes. Not for concurrent use.
#pragma once

#include <memory>

#include "CorvantisCrypto/Certificates/SymmetricKey.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation {

class AESCTRStream {
 public:
  // A 16, 24 or 32-byte key picks AES-128, -192 or -256; the IV is 16 bytes. Throws
  // VpnObfsError::invalidArgument for bad lengths, VpnObfsError::startup when OpenSSL refuses.
  AESCTRStream(ByteView key, ByteView iv);

  // Encrypts or decrypts (the same thing); throws VpnObfsError::io when the cipher fails.
  Data update(ByteView data);

 private:
  std::shared_ptr<corvantis::crypto::SymmetricKey::CTRStream> stream;
};

}  // namespace obfuscation
