// An obfs4 frame off the wire: any bytes open to (plaintext, true) or (empty, false), and what
// opens reseals to the same box.
#include <cstddef>
#include <cstdint>

#include "obfuscation/crypto/SecretBox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obfuscation;
  static const Data key(32, 0x11);
  static const Data nonce(24, 0x22);
  const ByteView box(data, size);
  const auto [plaintext, ok] = SecretBox::open(box, nonce, key);
  if (!ok && !plaintext.empty()) __builtin_trap();
  if (ok && (plaintext.size() + SecretBox::overhead != size || SecretBox::seal(plaintext, nonce, key) != Data(data, data + size))) {
    __builtin_trap();
  }
  return 0;
}
