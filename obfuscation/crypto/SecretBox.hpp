// NaCl's secretbox, XSalsa20-Poly1305, which seals every obfs4 frame. A box is the 16-byte tag
// followed by the ciphertext, as long as the plaintext; no leading zero blocks.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/crypto/OpenSSLHandles.hpp"

namespace obfuscation::SecretBox {

inline constexpr std::size_t overhead = 16;
const std::array<std::uint8_t, 16>& sigma();  // "expand 32-byte k"

// The nonce is 24 bytes and the key 32: callers always derive exactly those.
Data seal(ByteView plaintext, ByteView nonce, ByteView key);
// (plaintext, true), or (empty, false) for a box shorter than the tag or one that does not
// authenticate; nothing is decrypted then.
std::pair<Data, bool> open(ByteView box, ByteView nonce, ByteView key);

// Seals and opens box after box in caller buffers, through one Poly1305 context: what a frame
// codec uses, so that no frame allocates. Copies get a context of their own.
class Sealer {
 public:
  Sealer();
  Sealer(const Sealer&);
  Sealer& operator=(const Sealer&);
  Sealer(Sealer&&) noexcept = default;
  Sealer& operator=(Sealer&&) noexcept = default;

  // box is overhead + plaintext.size() bytes; the plaintext may already sit at box + overhead.
  void seal(std::span<std::uint8_t> box, ByteView plaintext, ByteView nonce, ByteView key);
  // plaintext is box.size() - overhead bytes and may be the box's own ciphertext. False, with
  // nothing written, for a short box or one that does not authenticate.
  bool open(std::span<std::uint8_t> plaintext, ByteView box, ByteView nonce, ByteView key);

 private:
  void tag(ByteView message, ByteView key, std::uint8_t* out);

  openssl::MacContext mac_;
};

// The steps, for tests and benchmarks. Keys are 32 bytes, inputs 16.
std::array<std::uint8_t, 32> hsalsa20(ByteView key, ByteView input);
std::array<std::uint8_t, 64> salsa20Block(ByteView key, ByteView input);
// XORs data with the Salsa20 stream in place; the block counter in bytes 8-15 of nonceAndCounter
// counts up (little-endian) after each whole block.
void salsa20XOR(std::span<std::uint8_t> data, std::array<std::uint8_t, 16>& nonceAndCounter, ByteView key);
// The same through each vector width this processor runs, widest (the one used) first; at
// least one.
std::size_t streamVariantCount();
void salsa20XOR(std::span<std::uint8_t> data, std::array<std::uint8_t, 16>& nonceAndCounter, ByteView key,
                std::size_t variant);
// Nonce bytes 16-23, then block counter 0.
std::array<std::uint8_t, 16> streamNonce(ByteView nonce);
std::array<std::uint8_t, 16> poly1305(ByteView message, ByteView key);
void storeUInt32LittleEndian(std::span<std::uint8_t> bytes, std::size_t index, std::uint32_t value);

}  // namespace obfuscation::SecretBox
