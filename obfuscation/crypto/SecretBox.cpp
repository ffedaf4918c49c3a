#include "obfuscation/crypto/SecretBox.hpp"

#include <sodium.h>

namespace obfuscation::SecretBox {
namespace {

static_assert(crypto_secretbox_MACBYTES == overhead);
static_assert(crypto_secretbox_NONCEBYTES == 24 && crypto_secretbox_KEYBYTES == 32);

}  // namespace

Sealer::Sealer() { CryptoPrimitives::initialiseSodium(); }

void Sealer::seal(std::span<std::uint8_t> box, ByteView plaintext, ByteView nonce, ByteView key) {
  // libsodium moves an overlapping plaintext itself.
  crypto_secretbox_detached(box.data() + overhead, box.data(), plaintext.data(), plaintext.size(), nonce.data(),
                            key.data());
}

bool Sealer::open(std::span<std::uint8_t> plaintext, ByteView box, ByteView nonce, ByteView key) {
  if (box.size() < overhead) return false;
  return crypto_secretbox_open_detached(plaintext.data(), box.data() + overhead, box.data(), box.size() - overhead,
                                        nonce.data(), key.data()) == 0;
}

Data seal(ByteView plaintext, ByteView nonce, ByteView key) {
  Sealer sealer;
  Data box(overhead + plaintext.size());
  sealer.seal(box, plaintext, nonce, key);
  return box;
}

std::pair<Data, bool> open(ByteView box, ByteView nonce, ByteView key) {
  Sealer sealer;
  if (box.size() < overhead) return {Data{}, false};
  Data plaintext(box.size() - overhead);
  if (!sealer.open(plaintext, box, nonce, key)) return {Data{}, false};
  return {std::move(plaintext), true};
}

}  // namespace obfuscation::SecretBox
