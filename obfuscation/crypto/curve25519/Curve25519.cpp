/*
 * Multiplies points on the Montgomery curve by their u-coordinate alone and converts between such
 * coordinates and Elligator2 representatives. Multiplications run through a projective ladder and
 * end in a single inversion. The reverse map yields a representative that the forward map takes
 * back to the same u, or nothing. Choices between field values use masks instead of branches, and
 * changes must keep it that way.
 */
#include "obfuscation/crypto/curve25519/Curve25519.hpp"

namespace obfuscation::curve25519 {
namespace {

constexpr FieldElement kA = FieldElement::small(486662);
// This is (A - 2) / 4, the form that the doubling step in ladder expects.
constexpr FieldElement kA24 = FieldElement::small(121665);

// u of B + T, B the base point and T a point of order 8: a generator of the whole group.
constexpr Bytes32 kDirtyBasePoint = {0x34, 0xfc, 0x6c, 0xb7, 0xc8, 0xde, 0x58, 0x97, 0x77, 0x70, 0xd9,
                                     0x52, 0x16, 0xcc, 0xdc, 0x6c, 0x85, 0x90, 0xbe, 0xcd, 0x91, 0x9c,
                                     0x07, 0x59, 0x94, 0x14, 0x56, 0x3b, 0x4b, 0xa4, 0x47, 0x0f};

// The prime group order L, little-endian.
constexpr Bytes32 kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Makes the scalar a multiple of 8, which removes any small-order part of a point, and fixes bit
// 254 as the highest set bit.
Bytes32 clamped(Input32 scalar) {
  Bytes32 k;
  std::copy(scalar.begin(), scalar.end(), k.begin());
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

// invert takes zero to zero, so the point at infinity comes out as 32 zero bytes with no special
// case.
Bytes32 affine(const ProjectiveU& point) { return (point.x * invert(point.z)).toBytes(); }

}  // namespace

ProjectiveU ladder(const Bytes32& scalar, const FieldElement& u, int bits) {
  FieldElement x2 = FieldElement::one(), z2 = FieldElement::zero(), x3 = u, z3 = FieldElement::one();
  std::uint64_t swap = 0;
  for (int t = bits - 1; t >= 0; --t) {
    const std::uint64_t bit = (scalar[static_cast<std::size_t>(t / 8)] >> (t % 8)) & 1;
    // The two points always differ by the input point, and they trade places only where
    // neighbouring bits differ. Bits 1, 1, 0 cause a swap, none, then a swap; the pair after the
    // loop undoes one still pending.
    swap ^= bit;
    conditionalSwap(x2, x3, swap);
    conditionalSwap(z2, z3, swap);
    swap = bit;
    const FieldElement a = x2 + z2, aa = square(a), b = x2 - z2, bb = square(b), e = aa - bb;
    const FieldElement c = x3 + z3, d = x3 - z3, da = d * a, cb = c * b;
    x3 = square(da + cb);
    z3 = u * square(da - cb);
    x2 = aa * bb;
    z2 = e * (aa + kA24 * e);
  }
  conditionalSwap(x2, x3, swap);
  conditionalSwap(z2, z3, swap);
  return {x2, z2};
}

Bytes32 x25519(Input32 scalar, Input32 u) { return affine(ladder(clamped(scalar), FieldElement::fromBytes(u), 255)); }

Bytes32 dirtyPublicKey(Input32 privateKey) {
  // (clamp(k) + c·L)·(B + T) = clamp(k)·B + (c·L mod 8)·T, as clamp(k)·T and L·B vanish. The sum
  // stays below 2^256.
  const Bytes32 k = clamped(privateKey);
  // Taken from the raw key because clamping clears these bits. L is 5 mod 8, so c = 3 adds 7·T,
  // and the eight values of c give eight different multiples.
  const std::uint32_t cofactor = privateKey[0] & 7;
  Bytes32 scalar;
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint32_t sum = k[i] + cofactor * kGroupOrder[i] + carry;
    scalar[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The sum can reach bit 255, hence 256 ladder steps where x25519 needs 255.
  return affine(ladder(scalar, FieldElement::fromBytes(kDirtyBasePoint), 256));
}

Bytes32 elligatorMap(Input32 representative) {
  Bytes32 masked;
  std::copy(representative.begin(), representative.end(), masked.begin());
  masked[31] &= 0x3F;
  const FieldElement r = FieldElement::fromBytes(masked);
  // w = -A / (1 + 2r²) is never a pole: -1/2 is not a square.
  const FieldElement w = -kA * invert(FieldElement::one() + FieldElement::small(2) * square(r));
  // The right side of the curve equation at w. If it is not a square, w is not on the curve and -w
  // - A is, so the move below picks the valid one.
  const FieldElement curve = w * (square(w) + kA * w + FieldElement::one());
  FieldElement u = -w - kA;
  conditionalMove(u, w, isSquare(curve));
  return u.toBytes();
}

std::optional<Bytes32> elligatorReverse(Input32 uBytes, std::uint8_t tweak) {
  const FieldElement u = FieldElement::fromBytes(uBytes);
  const FieldElement uPlusA = u + kA;
  // r² = -u / (2(u + A)) for tweak bit 0 clear, -(u + A) / (2u) when it is set.
  FieldElement numerator = u, denominator = uPlusA;
  conditionalSwap(numerator, denominator, tweak & 1);
  std::uint64_t found = 0;
  FieldElement r = squareRoot(-numerator * invert(FieldElement::small(2) * denominator), found);
  conditionalMove(r, -r, isAboveHalf(r));
  Bytes32 bytes = r.toBytes();
  // The root is below 2^254, so these two bits are free to carry the tweak.
  bytes[31] |= static_cast<std::uint8_t>(tweak & 0xC0);
  // For u = 0 or u = -A the quotient becomes 0, which squareRoot reports as a square, so both need
  // their own exclusion.
  const std::uint64_t valid = found & (1 ^ isZero(u)) & (1 ^ isZero(uPlusA));
  if (valid == 0) return std::nullopt;
  return bytes;
}

}  // namespace obfuscation::curve25519
