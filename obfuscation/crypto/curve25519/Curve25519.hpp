// Montgomery-curve operations that OpenSSL does not offer: the dirty public key for Elligator2
// and the Elligator2 map in both directions (u-coordinates little-endian, A = 486662, non-square
// 2). Constant time in the secrets; only whether a representative exists is visible.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "obfuscation/crypto/curve25519/FieldElement.hpp"

namespace obfuscation::curve25519 {

using Bytes32 = std::array<std::uint8_t, 32>;
using Input32 = std::span<const std::uint8_t, 32>;

struct ProjectiveU {
  FieldElement x;
  FieldElement z;  // zero for the point at infinity
};

// The x-only ladder for the lowest `bits` bits of an unclamped scalar.
ProjectiveU ladder(const Bytes32& scalar, const FieldElement& u, int bits);
// RFC 7748 X25519: the scalar is clamped, bit 255 of u ignored; zero for a low-order point.
Bytes32 x25519(Input32 scalar, Input32 u);

// clamp(k)·B plus the point of order dividing 8 that the low three bits of k pick, so that the
// key is uniform over the whole curve rather than over the prime-order subgroup. X25519 with a
// clamped peer scalar kills that part, so the key agrees with the plain one.
Bytes32 dirtyPublicKey(Input32 privateKey);

// The point a representative stands for; bits 6 and 7 of byte 31 are ignored.
Bytes32 elligatorMap(Input32 representative);
// A representative of u, nothing for about half of all points. Tweak bit 0 picks one of the
// two, bits 6 and 7 become those of byte 31; the value itself is the root at most (p - 1) / 2.
std::optional<Bytes32> elligatorReverse(Input32 u, std::uint8_t tweak);

}  // namespace obfuscation::curve25519
