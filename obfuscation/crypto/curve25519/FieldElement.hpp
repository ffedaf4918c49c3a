// Arithmetic in GF(2^255 - 19), five 51-bit limbs. Every operation runs in time independent of
// the values: no branch and no table index depends on them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace obfuscation::curve25519 {

struct FieldElement {
  std::array<std::uint64_t, 5> limbs{};

  static constexpr FieldElement zero() { return {}; }
  static constexpr FieldElement one() { return {{1, 0, 0, 0, 0}}; }
  static constexpr FieldElement small(std::uint32_t value) { return {{value, 0, 0, 0, 0}}; }
  // 32 bytes, little-endian; bit 255 is ignored.
  static FieldElement fromBytes(std::span<const std::uint8_t, 32> bytes);
  // The canonical value below p, little-endian.
  std::array<std::uint8_t, 32> toBytes() const;

  bool operator==(const FieldElement& other) const;  // compares canonical values
};

FieldElement operator+(const FieldElement& a, const FieldElement& b);
FieldElement operator-(const FieldElement& a, const FieldElement& b);
FieldElement operator-(const FieldElement& a);
FieldElement operator*(const FieldElement& a, const FieldElement& b);
FieldElement square(const FieldElement& a);
// a^exponent for a public exponent of up to 256 bits, little-endian.
FieldElement power(const FieldElement& a, const std::array<std::uint8_t, 32>& exponent);
// a^(p - 2); zero stays zero.
FieldElement invert(const FieldElement& a);

// 1 when a is zero (mod p), else 0.
std::uint64_t isZero(const FieldElement& a);
// 1 when the canonical value is above (p - 1) / 2, else 0.
std::uint64_t isAboveHalf(const FieldElement& a);
// 1 when a is a square (zero included), else 0: the Legendre symbol is not -1.
std::uint64_t isSquare(const FieldElement& a);
// The square root when a is a square, with 1 in `found`; otherwise `found` is 0.
FieldElement squareRoot(const FieldElement& a, std::uint64_t& found);

// With condition 1, a becomes b (select) or a and b trade places (swap); with 0 nothing changes.
void conditionalMove(FieldElement& a, const FieldElement& b, std::uint64_t condition);
void conditionalSwap(FieldElement& a, FieldElement& b, std::uint64_t condition);

}  // namespace obfuscation::curve25519
