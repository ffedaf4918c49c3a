#include "obfuscation/crypto/SecretBox.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace obfuscation::SecretBox {
namespace {

static_assert(crypto_secretbox_MACBYTES == overhead);
static_assert(crypto_secretbox_NONCEBYTES == 24 && crypto_secretbox_KEYBYTES == 32);

}  // namespace

Sealer::Sealer() { CryptoPrimitives::initialiseSodium(); }

Sealer::~Sealer() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(subkey_.data(), subkey_.size());
}

const std::uint8_t* Sealer::subkey(ByteView nonce, ByteView key) {
  if (!derived_ || !std::equal(key_.begin(), key_.end(), key.begin()) ||
      !std::equal(prefix_.begin(), prefix_.end(), nonce.begin())) {
    std::copy_n(key.begin(), key_.size(), key_.begin());
    std::copy_n(nonce.begin(), prefix_.size(), prefix_.begin());
    crypto_core_hsalsa20(subkey_.data(), prefix_.data(), key_.data(), nullptr);
    derived_ = true;
  }
  return subkey_.data();
}

// As crypto_secretbox_detached and _open_detached do it, with the subkey kept: Salsa20 block 0
// gives the Poly1305 key in its first 32 bytes and encrypts the first 32 plaintext bytes with
// the rest; the stream goes on from block 1.
void Sealer::seal(std::span<std::uint8_t> box, ByteView plaintext, ByteView nonce, ByteView key) {
  const std::uint8_t* salsaKey = subkey(nonce, key);
  const std::uint8_t* salsaNonce = nonce.data() + prefix_.size();
  std::uint8_t* ciphertext = box.data() + overhead;
  const std::size_t length = plaintext.size();
  if (length > 0 && ciphertext != plaintext.data()) std::memmove(ciphertext, plaintext.data(), length);
  const std::size_t head = std::min<std::size_t>(length, 32);
  std::array<std::uint8_t, 64> block0{};
  std::copy_n(ciphertext, head, block0.begin() + 32);
  crypto_stream_salsa20_xor(block0.data(), block0.data(), 32 + head, salsaNonce, salsaKey);
  std::copy_n(block0.begin() + 32, head, ciphertext);
  if (length > head) {
    crypto_stream_salsa20_xor_ic(ciphertext + head, ciphertext + head, length - head, salsaNonce, 1, salsaKey);
  }
  crypto_onetimeauth_poly1305(box.data(), ciphertext, length, block0.data());
  sodium_memzero(block0.data(), block0.size());
}

bool Sealer::open(std::span<std::uint8_t> plaintext, ByteView box, ByteView nonce, ByteView key) {
  if (box.size() < overhead) return false;
  const std::uint8_t* salsaKey = subkey(nonce, key);
  const std::uint8_t* salsaNonce = nonce.data() + prefix_.size();
  const std::uint8_t* ciphertext = box.data() + overhead;
  const std::size_t length = box.size() - overhead;
  std::array<std::uint8_t, 64> block0;
  crypto_stream_salsa20(block0.data(), block0.size(), salsaNonce, salsaKey);
  if (crypto_onetimeauth_poly1305_verify(box.data(), ciphertext, length, block0.data()) != 0) {
    sodium_memzero(block0.data(), block0.size());
    return false;
  }
  const std::size_t head = std::min<std::size_t>(length, 32);
  if (length > 0 && plaintext.data() != ciphertext) std::memmove(plaintext.data(), ciphertext, length);
  for (std::size_t i = 0; i < head; ++i) plaintext[i] ^= block0[32 + i];
  if (length > head) {
    std::uint8_t* rest = plaintext.data() + head;
    crypto_stream_salsa20_xor_ic(rest, rest, length - head, salsaNonce, 1, salsaKey);
  }
  sodium_memzero(block0.data(), block0.size());
  return true;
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
