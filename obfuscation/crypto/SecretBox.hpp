// NaCl's secretbox, XSalsa20-Poly1305, which seals every obfs4 frame: libsodium's, whose Salsa20
// and Poly1305 are vectorised. A box is the 16-byte tag followed by the ciphertext, as long as
// the plaintext; no leading zero blocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "obfuscation/crypto/CryptoPrimitives.hpp"

namespace obfuscation::SecretBox {

inline constexpr std::size_t overhead = 16;

// The nonce is 24 bytes and the key 32: callers always derive exactly those.
Data seal(ByteView plaintext, ByteView nonce, ByteView key);
// (plaintext, true), or (empty, false) for a box shorter than the tag or one that does not
// authenticate; nothing is decrypted then.
std::pair<Data, bool> open(ByteView box, ByteView nonce, ByteView key);

// Seals and opens box after box in caller buffers: what a frame codec uses, so that no frame
// allocates. XSalsa20's subkey depends only on the key and the nonce's first 16 bytes, which a
// frame codec keeps for the whole stream: it is derived again only when either changes.
class Sealer {
 public:
  Sealer();
  ~Sealer();
  Sealer(const Sealer&) = default;
  Sealer& operator=(const Sealer&) = default;

  // box is overhead + plaintext.size() bytes; the plaintext may already sit at box + overhead.
  void seal(std::span<std::uint8_t> box, ByteView plaintext, ByteView nonce, ByteView key);
  // plaintext is box.size() - overhead bytes and may be the box's own ciphertext. False, with
  // nothing written, for a short box or one that does not authenticate.
  bool open(std::span<std::uint8_t> plaintext, ByteView box, ByteView nonce, ByteView key);

 private:
  // The Salsa20 subkey for key and the nonce's first 16 bytes.
  const std::uint8_t* subkey(ByteView nonce, ByteView key);

  bool derived_ = false;
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> prefix_{};
  std::array<std::uint8_t, 32> subkey_{};
};

}  // namespace obfuscation::SecretBox
