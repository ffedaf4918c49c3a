/*
 * Computes modulo p = 2^255 - 19 on five limbs, where limb i has weight 2^(51·i). Between
 * operations a limb may run slightly over 51 bits, so one value can have several forms; toBytes
 * settles on one, and comparisons go through it. Sums and products carry before they return, which
 * leaves room for the next product. Inverses, square tests and roots are powers with fixed
 * exponents.
 */
#include "obfuscation/crypto/curve25519/FieldElement.hpp"

namespace obfuscation::curve25519 {
namespace {

using Wide = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// Assembling the word by shifts reads little-endian on any host and needs no alignment.
std::uint64_t load64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

void store64(std::uint8_t* bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Brings every limb back to about 51 bits; the value is unchanged mod p.
FieldElement carried(FieldElement h) {
  auto& l = h.limbs;
  for (int i = 0; i < 4; ++i) {
    l[i + 1] += l[i] >> 51;
    l[i] &= kMask51;
  }
  // A carry out of the top limb has weight 2^255, which equals 19 mod p, so it re-enters at the
  // bottom times 19. That can overfill limb 0, hence the extra carry into limb 1.
  l[0] += 19 * (l[4] >> 51);
  l[4] &= kMask51;
  l[1] += l[0] >> 51;
  l[0] &= kMask51;
  return h;
}

// Exponents, little-endian: p - 2, (p - 1) / 2, (p + 3) / 8 and (p - 1) / 4.
constexpr std::array<std::uint8_t, 32> exponentWithEnds(std::uint8_t low, std::uint8_t high) {
  // The four exponents differ only in their first and last bytes. For instance (p - 1) / 2 is
  // 2^254 - 10, which is F6, thirty bytes of FF, then 3F.
  std::array<std::uint8_t, 32> bytes{};
  for (auto& byte : bytes) byte = 0xFF;
  bytes[0] = low;
  bytes[31] = high;
  return bytes;
}
constexpr auto kPMinus2 = exponentWithEnds(0xEB, 0x7F);
constexpr auto kHalfPMinus1 = exponentWithEnds(0xF6, 0x3F);
constexpr auto kPPlus3Over8 = exponentWithEnds(0xFE, 0x0F);
constexpr auto kPMinus1Over4 = exponentWithEnds(0xFB, 0x1F);

const FieldElement& squareRootOfMinusOne() {
  // 2 is not a square mod p, so 2^((p - 1) / 2) is -1 and half that exponent gives a root of -1.
  static const FieldElement value = power(FieldElement::small(2), kPMinus1Over4);
  return value;
}

std::uint64_t equalMask(const FieldElement& a, const FieldElement& b) {
  const auto x = a.toBytes();
  const auto y = b.toBytes();
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < 32; ++i) difference |= static_cast<std::uint8_t>(x[i] ^ y[i]);
  // Zero minus 1 wraps to all ones and leaves a top bit of 1; differences 1 to 255 leave 0. The
  // result is 0 or 1, as conditionalMove expects.
  return (static_cast<std::uint64_t>(difference) - 1) >> 63;
}

}  // namespace

FieldElement FieldElement::fromBytes(std::span<const std::uint8_t, 32> bytes) {
  const std::uint64_t t0 = load64(bytes.data()), t1 = load64(bytes.data() + 8), t2 = load64(bytes.data() + 16),
                      t3 = load64(bytes.data() + 24);
  // Limb 1 starts at bit 51, so it takes 13 bits from t0 and 38 from t1; the others follow the
  // same way. Inputs from p to 2^255 - 1 are accepted unreduced, so 2^255 - 1 acts as 18.
  return {{t0 & kMask51, (t0 >> 51 | t1 << 13) & kMask51, (t1 >> 38 | t2 << 26) & kMask51,
           (t2 >> 25 | t3 << 39) & kMask51, (t3 >> 12) & kMask51}};
}

std::array<std::uint8_t, 32> FieldElement::toBytes() const {
  // Three passes leave every limb below 2^51; then subtract p once if the value reaches it.
  FieldElement h = carried(carried(carried(*this)));
  auto& l = h.limbs;
  // q becomes the carry out of bit 254 when 19 is added, which is 1 exactly when the value is at
  // least p. Adding 19 and dropping bit 255 then subtracts p: p itself gives 0, while p - 1 has q
  // = 0 and stays.
  std::uint64_t q = (l[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (l[i] + q) >> 51;
  l[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    l[i + 1] += l[i] >> 51;
    l[i] &= kMask51;
  }
  l[4] &= kMask51;
  std::array<std::uint8_t, 32> bytes{};
  // The pieces are joined with OR, which is correct only because each limb is now below 2^51.
  store64(bytes.data(), l[0] | l[1] << 51);
  store64(bytes.data() + 8, l[1] >> 13 | l[2] << 38);
  store64(bytes.data() + 16, l[2] >> 26 | l[3] << 25);
  store64(bytes.data() + 24, l[3] >> 39 | l[4] << 12);
  return bytes;
}

bool FieldElement::operator==(const FieldElement& other) const { return equalMask(*this, other) == 1; }

FieldElement operator+(const FieldElement& a, const FieldElement& b) {
  FieldElement h;
  for (std::size_t i = 0; i < 5; ++i) h.limbs[i] = a.limbs[i] + b.limbs[i];
  return carried(h);
}

FieldElement operator-(const FieldElement& a, const FieldElement& b) {
  // Adding 4p keeps every limb positive for inputs of up to 53 bits.
  static constexpr std::uint64_t fourP0 = 0x1FFFFFFFFFFFB4, fourP = 0x1FFFFFFFFFFFFC;
  FieldElement h;
  // The constants are 4(2^51 - 19) and 4(2^51 - 1), the limbs of 4p, so the result is unchanged
  // mod p.
  h.limbs[0] = a.limbs[0] + fourP0 - b.limbs[0];
  for (std::size_t i = 1; i < 5; ++i) h.limbs[i] = a.limbs[i] + fourP - b.limbs[i];
  return carried(h);
}

FieldElement operator-(const FieldElement& a) { return FieldElement::zero() - a; }

FieldElement operator*(const FieldElement& a, const FieldElement& b) {
  const auto& x = a.limbs;
  const auto& y = b.limbs;
  // Products of weight 2^255 and above wrap around with a factor of 19, which is folded into y
  // beforehand. x[1]·y[4], for example, lands in r0.
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  Wide r0 = Wide(x[0]) * y[0] + Wide(x[1]) * y4 + Wide(x[2]) * y3 + Wide(x[3]) * y2 + Wide(x[4]) * y1;
  Wide r1 = Wide(x[0]) * y[1] + Wide(x[1]) * y[0] + Wide(x[2]) * y4 + Wide(x[3]) * y3 + Wide(x[4]) * y2;
  Wide r2 = Wide(x[0]) * y[2] + Wide(x[1]) * y[1] + Wide(x[2]) * y[0] + Wide(x[3]) * y4 + Wide(x[4]) * y3;
  Wide r3 = Wide(x[0]) * y[3] + Wide(x[1]) * y[2] + Wide(x[2]) * y[1] + Wide(x[3]) * y[0] + Wide(x[4]) * y4;
  Wide r4 = Wide(x[0]) * y[4] + Wide(x[1]) * y[3] + Wide(x[2]) * y[2] + Wide(x[3]) * y[1] + Wide(x[4]) * y[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  r0 = (r0 & kMask51) + (r4 >> 51) * 19;
  // What limb 0 still overflows goes into limb 1 without a further carry, so limb 1 may end just
  // above 51 bits.
  FieldElement h{{static_cast<std::uint64_t>(r0 & kMask51), static_cast<std::uint64_t>(r1 & kMask51) +
                                                                 static_cast<std::uint64_t>(r0 >> 51),
                  static_cast<std::uint64_t>(r2 & kMask51), static_cast<std::uint64_t>(r3 & kMask51),
                  static_cast<std::uint64_t>(r4 & kMask51)}};
  return h;
}

FieldElement square(const FieldElement& a) { return a * a; }

FieldElement power(const FieldElement& a, const std::array<std::uint8_t, 32>& exponent) {
  FieldElement result = FieldElement::one();
  for (int bit = 255; bit >= 0; --bit) {
    result = square(result);
    // This branch follows the exponent bits, so the exponent must not be secret, though the base
    // may be. Exponent 5, binary 101, goes from a to a^2 to a^4·a.
    if ((exponent[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) result = result * a;
  }
  return result;
}

FieldElement invert(const FieldElement& a) { return power(a, kPMinus2); }

std::uint64_t isZero(const FieldElement& a) { return equalMask(a, FieldElement::zero()); }

std::uint64_t isAboveHalf(const FieldElement& a) {
  // The borrow out of (p - 1) / 2 - a.
  const auto bytes = a.toBytes();
  std::uint32_t borrow = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // A negative difference wraps and sets bit 8: 0xF6 - 0xF7 gives a borrow of 1, 0xF6 - 0x10
    // gives 0.
    const std::uint32_t difference = std::uint32_t{kHalfPMinus1[i]} - bytes[i] - borrow;
    borrow = (difference >> 8) & 1;
  }
  return borrow;
}

std::uint64_t isSquare(const FieldElement& a) {
  const FieldElement legendre = power(a, kHalfPMinus1);
  return 1 ^ equalMask(legendre, -FieldElement::one());
}

FieldElement squareRoot(const FieldElement& a, std::uint64_t& found) {
  // p = 5 mod 8: a^((p+3)/8) squares to a or to -a; in the second case times sqrt(-1) is the root.
  FieldElement root = power(a, kPPlus3Over8);
  const FieldElement check = square(root);
  const std::uint64_t direct = equalMask(check, a);
  const std::uint64_t flipped = equalMask(check, -a);
  // The product is computed either way, so timing does not show which case held. For a = 0 both
  // flags are 1 and the root stays 0.
  conditionalMove(root, root * squareRootOfMinusOne(), flipped);
  // When this is 0 the returned value is not a root, so callers must check it. The sign of a real
  // root is not fixed either; elligatorReverse normalises it.
  found = direct | flipped;
  return root;
}

void conditionalMove(FieldElement& a, const FieldElement& b, std::uint64_t condition) {
  // Condition 1 becomes all ones and 0 stays zero. It must be exactly 0 or 1, as 2 would give a
  // mask that mixes bits of both values.
  const std::uint64_t mask = 0 - condition;
  for (std::size_t i = 0; i < 5; ++i) a.limbs[i] ^= mask & (a.limbs[i] ^ b.limbs[i]);
}

void conditionalSwap(FieldElement& a, FieldElement& b, std::uint64_t condition) {
  const std::uint64_t mask = 0 - condition;
  for (std::size_t i = 0; i < 5; ++i) {
    // t holds the differing bits, or zero when nothing is to move; XORing it into both sides
    // exchanges them with the same memory accesses either way.
    const std::uint64_t t = mask & (a.limbs[i] ^ b.limbs[i]);
    a.limbs[i] ^= t;
    b.limbs[i] ^= t;
  }
}

}  // namespace obfuscation::curve25519
