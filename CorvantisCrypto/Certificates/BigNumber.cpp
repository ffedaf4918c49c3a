#include "CorvantisCrypto/Certificates/BigNumber.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"

namespace corvantis::crypto {

namespace {

constexpr std::int64_t kIndexLimit = std::int64_t{1} << 31;

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::abort();
}

BIGNUM* newBIGNUM() {
  OpenSSL::initializeOnce();
  BIGNUM* bn = BN_new();
  if (bn == nullptr) fatal("big number allocation failed");
  BN_zero(bn);
  return bn;
}

BIGNUM* dupBIGNUM(const BIGNUM* source) {
  BIGNUM* bn = BN_dup(source);
  if (bn == nullptr) fatal("big number copy failed");
  return bn;
}

struct BIGNUMFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using OwnedBIGNUM = std::unique_ptr<BIGNUM, BIGNUMFree>;

struct CTXFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using OwnedCTX = std::unique_ptr<BN_CTX, CTXFree>;

// Zero is never negative, whatever sign is asked for.
void applySign(BIGNUM* bn, bool negative) { BN_set_negative(bn, negative && !BN_is_zero(bn) ? 1 : 0); }

// White space and line ends as Unicode counts them (the Z categories, tab to carriage return and
// NEL), in UTF-8.
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::string_view trimmed(std::string_view text) {
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

void checkIndex(std::int64_t index) {
  if (index >= kIndexLimit) std::abort();
}

}  // namespace

BigNumber::BigNumber() : BigNumber(Adopt{}, newBIGNUM()) {}

BigNumber::BigNumber(Adopt, BIGNUM* owned) : value_(owned, BIGNUMFree{}) {}

BigNumber BigNumber::fromIntegerText(const std::string& text) {
  auto number = fromString(text, 10);
  if (!number) std::abort();  // the decimal text of an integer always reads
  return *number;
}

std::optional<BigNumber> BigNumber::fromString(std::string_view text, int radix) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  } else if (text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  std::string_view allowed;
  if (radix == 16) {
    allowed = "0123456789ABCDEFabcdef";
  } else if (radix == 10) {
    allowed = "0123456789";
  } else {
    return std::nullopt;
  }
  if (text.find_first_not_of(allowed) != std::string_view::npos) return std::nullopt;

  const std::string digits(text);
  OwnedBIGNUM result(newBIGNUM());
  BIGNUM* target = result.get();
  const int consumed = radix == 16 ? BN_hex2bn(&target, digits.c_str()) : BN_dec2bn(&target, digits.c_str());
  if (consumed <= 0 || static_cast<std::size_t>(consumed) != digits.size()) return std::nullopt;
  applySign(result.get(), negative);
  return BigNumber(Adopt{}, result.release());
}

std::optional<BigNumber> BigNumber::fromData(std::span<const std::uint8_t> data, bool negative) {
  if (data.empty()) return BigNumber();
  if (data.size() >= static_cast<std::size_t>(kIndexLimit)) std::abort();
  OwnedBIGNUM result(newBIGNUM());
  if (BN_bin2bn(data.data(), static_cast<int>(data.size()), result.get()) == nullptr) return std::nullopt;
  applySign(result.get(), negative);
  return BigNumber(Adopt{}, result.release());
}

bool BigNumber::isZero() const { return BN_is_zero(value()); }
bool BigNumber::isNegative() const { return BN_is_negative(value()); }
bool BigNumber::isOdd() const { return BN_is_odd(value()); }
int BigNumber::bitCount() const { return BN_num_bits(value()); }

std::string BigNumber::description() const {
  char* text = BN_bn2dec(value());
  if (text == nullptr) return "0";
  std::string result(text);
  OPENSSL_free(text);
  return result;
}

std::string BigNumber::debugDescription() const {
  return description() + " (" + std::to_string(bitCount()) + " bits)";
}

std::optional<std::string> BigNumber::string(int radix, bool uppercase) const {
  if (radix == 10) {
    char* text = BN_bn2dec(value());
    if (text == nullptr) return std::nullopt;
    std::string result(text);
    OPENSSL_free(text);
    return result;
  }
  if (radix != 16) return std::nullopt;
  char* raw = BN_bn2hex(value());
  if (raw == nullptr) return std::nullopt;
  std::string hex(raw);
  OPENSSL_free(raw);

  bool negative = false;
  if (!hex.empty() && hex.front() == '-') {
    negative = true;
    hex.erase(0, 1);
  }
  hex.erase(0, hex.find_first_not_of('0'));
  if (hex.empty()) {
    hex = "0";
  } else if (negative) {
    hex.insert(0, 1, '-');
  }
  if (!uppercase) {
    for (char& c : hex) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return hex;
}

std::string toString(const BigNumber& number, int radix, bool uppercase) {
  return number.string(radix, uppercase).value_or("0");
}

std::optional<std::int64_t> BigNumber::intValue() const {
  const std::string text = description();
  std::int64_t result = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

BigNumber::operator std::int64_t() const {
  auto result = intValue();
  if (!result) std::abort();
  return *result;
}

Data BigNumber::data() const {
  const int bits = bitCount();
  if (bits == 0) return {};
  Data out(static_cast<std::size_t>((bits + 7) / 8));
  if (BN_bn2bin(value(), out.data()) != static_cast<int>(out.size())) return {};
  return out;
}

std::optional<Data> BigNumber::bigEndianData(std::int64_t length) const {
  if (length < 0 || isNegative()) return std::nullopt;
  if (length >= kIndexLimit) std::abort();
  Data out(static_cast<std::size_t>(length));
  unsigned char none = 0;
  unsigned char* target = out.empty() ? &none : out.data();
  if (BN_bn2binpad(value(), target, static_cast<int>(length)) != static_cast<int>(length)) return std::nullopt;
  return out;
}

BigNumber BigNumber::copy() const { return BigNumber(Adopt{}, dupBIGNUM(value())); }

BigNumber BigNumber::magnitude() const {
  BIGNUM* bn = dupBIGNUM(value());
  BN_set_negative(bn, 0);
  return BigNumber(Adopt{}, bn);
}

std::optional<BigNumber::QuotientAndRemainder> BigNumber::divide(const BigNumber& a, const BigNumber& d) {
  if (d.isZero()) return std::nullopt;
  const bool aNegative = a.isNegative();
  const bool dNegative = d.isNegative();
  OwnedBIGNUM aMagnitude(dupBIGNUM(a.value()));
  OwnedBIGNUM dMagnitude(dupBIGNUM(d.value()));
  BN_set_negative(aMagnitude.get(), 0);
  BN_set_negative(dMagnitude.get(), 0);
  OwnedBIGNUM quotient(newBIGNUM());
  OwnedBIGNUM remainder(newBIGNUM());
  OwnedCTX ctx(BN_CTX_new());
  if (!ctx) return std::nullopt;
  if (BN_div(quotient.get(), remainder.get(), aMagnitude.get(), dMagnitude.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  applySign(quotient.get(), aNegative != dNegative);
  applySign(remainder.get(), aNegative);
  return QuotientAndRemainder{BigNumber(Adopt{}, quotient.release()), BigNumber(Adopt{}, remainder.release())};
}

std::optional<BigNumber::QuotientAndRemainder> BigNumber::quotientAndRemainder(const BigNumber& divisor) const {
  return divide(*this, divisor);
}

std::optional<BigNumber::QuotientAndRemainder> BigNumber::quotientAndRemainder(std::int64_t divisor) const {
  return divide(*this, BigNumber(divisor));
}

std::optional<BigNumber> BigNumber::modulo(const BigNumber& m) const {
  const BigNumber modulus = m.magnitude();
  if (modulus.isZero()) return std::nullopt;
  auto division = divide(*this, modulus);
  if (!division) return std::nullopt;
  if (!division->remainder.isNegative()) return division->remainder;
  return division->remainder + modulus;
}

std::optional<BigNumber> BigNumber::inverse(const BigNumber& modulo) const {
  const BigNumber modulus = modulo.magnitude();
  if (modulus.isZero() || BN_is_one(modulus.value())) return std::nullopt;
  auto residue = this->modulo(modulus);
  if (!residue) return std::nullopt;
  OwnedCTX ctx(BN_CTX_new());
  if (!ctx) return std::nullopt;
  OwnedBIGNUM result(newBIGNUM());
  if (BN_mod_inverse(result.get(), residue->value(), modulus.value(), ctx.get()) == nullptr) return std::nullopt;
  return BigNumber(Adopt{}, result.release());
}

std::optional<BigNumber> BigNumber::power(const BigNumber& exponent, const BigNumber& modulus) const {
  if (exponent.isNegative()) return std::nullopt;
  const BigNumber m = modulus.magnitude();
  if (m.isZero()) return std::nullopt;
  auto residue = modulo(m);
  if (!residue) return std::nullopt;
  OwnedCTX ctx(BN_CTX_new());
  if (!ctx) return std::nullopt;
  // The exponent is often a private key: ask for the constant-time ladder. OpenSSL has one only
  // for odd moduli and refuses the flag for even ones, which keep the ordinary path.
  OwnedBIGNUM e(dupBIGNUM(exponent.value()));
  if (m.isOdd()) BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  OwnedBIGNUM result(newBIGNUM());
  if (BN_mod_exp(result.get(), residue->value(), e.get(), m.value(), ctx.get()) != 1) return std::nullopt;
  return BigNumber(Adopt{}, result.release());
}

bool BigNumber::isBitSet(std::int64_t index) const {
  if (index < 0) return false;
  checkIndex(index);
  return BN_is_bit_set(value(), static_cast<int>(index)) == 1;
}

bool BigNumber::setBit(std::int64_t index) {
  if (index < 0) return false;
  checkIndex(index);
  return BN_set_bit(value_.get(), static_cast<int>(index)) == 1;
}

bool BigNumber::clearBit(std::int64_t index) {
  if (index < 0) return false;
  checkIndex(index);
  return BN_clear_bit(value_.get(), static_cast<int>(index)) == 1;
}

BigNumber operator+(const BigNumber& a, const BigNumber& b) {
  OwnedBIGNUM result(newBIGNUM());
  if (BN_add(result.get(), a.value(), b.value()) != 1) std::abort();
  return BigNumber(BigNumber::Adopt{}, result.release());
}

BigNumber operator-(const BigNumber& a, const BigNumber& b) {
  OwnedBIGNUM result(newBIGNUM());
  if (BN_sub(result.get(), a.value(), b.value()) != 1) std::abort();
  return BigNumber(BigNumber::Adopt{}, result.release());
}

BigNumber operator*(const BigNumber& a, const BigNumber& b) {
  OwnedBIGNUM result(newBIGNUM());
  OwnedCTX ctx(BN_CTX_new());
  if (!ctx || BN_mul(result.get(), a.value(), b.value(), ctx.get()) != 1) std::abort();
  return BigNumber(BigNumber::Adopt{}, result.release());
}

BigNumber operator/(const BigNumber& a, const BigNumber& b) {
  auto division = BigNumber::divide(a, b);
  if (!division) std::abort();
  return division->quotient;
}

BigNumber operator%(const BigNumber& a, const BigNumber& b) {
  auto division = BigNumber::divide(a, b);
  if (!division) std::abort();
  return division->remainder;
}

BigNumber operator&(const BigNumber& a, const BigNumber& b) {
  if (a.isNegative() || b.isNegative()) std::abort();
  const int width = std::max((a.bitCount() + 7) / 8, (b.bitCount() + 7) / 8);
  if (width == 0) return BigNumber();
  auto left = a.bigEndianData(width);
  auto right = b.bigEndianData(width);
  if (!left || !right || left->size() != static_cast<std::size_t>(width) ||
      right->size() != static_cast<std::size_t>(width)) {
    fatal("bitwise and encoding failed");
  }
  Data both(static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < both.size(); ++i) both[i] = (*left)[i] & (*right)[i];
  return *BigNumber::fromData(both);
}

BigNumber operator-(const BigNumber& a) {
  BIGNUM* bn = dupBIGNUM(a.value());
  applySign(bn, !a.isNegative());
  return BigNumber(BigNumber::Adopt{}, bn);
}

bool operator==(const BigNumber& a, const BigNumber& b) { return BN_cmp(a.value(), b.value()) == 0; }

std::strong_ordering operator<=>(const BigNumber& a, const BigNumber& b) {
  const int order = BN_cmp(a.value(), b.value());
  if (order < 0) return std::strong_ordering::less;
  if (order > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace corvantis::crypto
