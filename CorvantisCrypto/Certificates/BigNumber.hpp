// Arbitrary-precision signed integer over one OpenSSL BIGNUM.
//
// A BigNumber is a handle to a shared number object, like a class reference: copying the handle
// shares the object, so setBit()/clearBit() are seen by every copy. Every other operation makes
// a new object, and the compound assignments (+= and the like) point the left handle at the
// result, leaving the old object to whoever else holds it. copy() gives an independent object.
//
// Failures that only exhausted memory or a broken caller can cause stop the process (zero
// divisor for / and %, a negative operand of &, bit indexes and byte lengths of 2^31 or more);
// the named operations report the rest as nullopt.
#pragma once

#include <charconv>
#include <compare>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

class BigNumber {
 public:

  struct QuotientAndRemainder;

  // Zero.
  BigNumber();

  // Any integer, through its decimal text.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  BigNumber(T value)  // NOLINT: implicit, as an integer literal is
      : BigNumber(fromIntegerText(decimalText(value))) {}

  BigNumber(const BigNumber&) = default;
  BigNumber& operator=(const BigNumber&) = default;
  // No move operations: a moved-from handle would be empty, and a number never is.

  // Radix 16 or 10, surrounding white space allowed, one optional "+" or "-"; "-0" is zero.
  static std::optional<BigNumber> fromString(std::string_view text, int radix);
  static std::optional<BigNumber> fromHexString(std::string_view text) { return fromString(text, 16); }
  // Unsigned big-endian bytes; empty bytes give zero whatever `negative` says.
  static std::optional<BigNumber> fromData(std::span<const std::uint8_t> data, bool negative = false);

  bool isZero() const;
  bool isNegative() const;
  bool isOdd() const;
  int bitCount() const;

  std::string description() const;       // decimal, "-" for negative
  std::string debugDescription() const;  // "255 (8 bits)"
  // Radix 10 or 16 (no leading zeros, lower case unless `uppercase`); nullopt for other radixes.
  std::optional<std::string> string(int radix, bool uppercase) const;
  std::optional<std::int64_t> intValue() const;
  // Stops the process when the value does not fit; intValue() is the checked form.
  explicit operator std::int64_t() const;

  // Magnitude, big-endian, minimal length; empty for zero.
  Data data() const;
  // Exactly `length` bytes left-padded with zeros; nullopt for a negative number or length, or
  // when the value does not fit.
  std::optional<Data> bigEndianData(std::int64_t length) const;

  BigNumber copy() const;
  BigNumber magnitude() const;

  // Truncating division: the quotient rounds toward zero and the remainder takes the sign of the
  // dividend. nullopt for a zero divisor.
  std::optional<QuotientAndRemainder> quotientAndRemainder(const BigNumber& divisor) const;
  std::optional<QuotientAndRemainder> quotientAndRemainder(std::int64_t divisor) const;
  // The residue in 0 ... |m| - 1; nullopt for m == 0.
  std::optional<BigNumber> modulo(const BigNumber& m) const;
  // nullopt when |m| is 0 or 1 or no inverse exists.
  std::optional<BigNumber> inverse(const BigNumber& modulo) const;
  // self^exponent mod |modulus|, in constant time for odd moduli (exponents are often secret).
  // nullopt for a negative exponent or a zero modulus.
  std::optional<BigNumber> power(const BigNumber& exponent, const BigNumber& modulus) const;

  bool isBitSet(std::int64_t index) const;
  // Change the shared object in place.
  bool setBit(std::int64_t index);
  bool clearBit(std::int64_t index);

  const BIGNUM* value() const { return value_.get(); }

  friend BigNumber operator+(const BigNumber& a, const BigNumber& b);
  friend BigNumber operator-(const BigNumber& a, const BigNumber& b);
  friend BigNumber operator*(const BigNumber& a, const BigNumber& b);
  friend BigNumber operator/(const BigNumber& a, const BigNumber& b);
  friend BigNumber operator%(const BigNumber& a, const BigNumber& b);
  // Both operands must be non-negative.
  friend BigNumber operator&(const BigNumber& a, const BigNumber& b);
  friend BigNumber operator-(const BigNumber& a);

  // Integers on either side go through their decimal text, whatever their type.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  friend BigNumber operator+(const BigNumber& a, T i) { return a + BigNumber(i); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  friend BigNumber operator+(T i, const BigNumber& b) { return BigNumber(i) + b; }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  friend BigNumber operator-(const BigNumber& a, T i) { return a - BigNumber(i); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  friend BigNumber operator-(T i, const BigNumber& b) { return BigNumber(i) - b; }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  friend BigNumber operator*(const BigNumber& a, T i) { return a * BigNumber(i); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  friend BigNumber operator*(T i, const BigNumber& b) { return BigNumber(i) * b; }

  BigNumber& operator+=(const BigNumber& b) { return *this = *this + b; }
  BigNumber& operator-=(const BigNumber& b) { return *this = *this - b; }
  BigNumber& operator*=(const BigNumber& b) { return *this = *this * b; }
  BigNumber& operator/=(const BigNumber& b) { return *this = *this / b; }
  BigNumber& operator%=(const BigNumber& b) { return *this = *this % b; }

  friend bool operator==(const BigNumber& a, const BigNumber& b);
  friend std::strong_ordering operator<=>(const BigNumber& a, const BigNumber& b);

 private:
  struct Adopt {};
  BigNumber(Adopt, BIGNUM* owned);

  template <std::integral T>
  static std::string decimalText(T value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
  }
  static BigNumber fromIntegerText(const std::string& text);
  static std::optional<QuotientAndRemainder> divide(const BigNumber& a, const BigNumber& d);

  std::shared_ptr<BIGNUM> value_;
};

struct BigNumber::QuotientAndRemainder {
  BigNumber quotient;
  BigNumber remainder;
};

// The text form with a radix: string(radix, uppercase), or "0" when that radix has none.
std::string toString(const BigNumber& number, int radix = 10, bool uppercase = false);

}  // namespace corvantis::crypto
