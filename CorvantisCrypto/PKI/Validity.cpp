#include "CorvantisCrypto/PKI/Validity.hpp"

#include <string_view>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/PKI/HashMix.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"
#include "CorvantisCrypto/PKI/PKIHelpers.hpp"

namespace corvantis::crypto {

namespace {

constexpr double secondsPerDay = 24.0 * 60.0 * 60.0;
constexpr std::size_t maximumSerialOctets = 20;

PKIDate offset(PKIDate from, double seconds) {
  return from + std::chrono::duration_cast<PKIDate::duration>(PKIDuration(seconds));
}

std::size_t hashDate(PKIDate date) { return std::hash<PKIDate::rep>()(date.time_since_epoch().count()); }

// Length in bytes of the UTF-8 whitespace sequence at `i`, or 0.
std::size_t whitespaceLength(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pair as a radix-16 integer parser reads it: an optional sign, then digits; only 0..255.
std::optional<std::uint8_t> parsePair(char first, char second) {
  const int low = hexDigit(second);
  if (low < 0) return std::nullopt;
  if (first == '+') return static_cast<std::uint8_t>(low);
  if (first == '-') return low == 0 ? std::optional<std::uint8_t>(0) : std::nullopt;
  const int high = hexDigit(first);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

Data hexBytes(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t skip = whitespaceLength(text, i);
    if (skip > 0) {
      i += skip;
    } else {
      digits.push_back(text[i++]);
    }
  }
  if (digits.empty() || digits.size() % 2 != 0) throw PKIError::invalidInput("Invalid serial hex string");
  Data bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const auto value = parsePair(digits[i], digits[i + 1]);
    if (!value) throw PKIError::invalidInput("Invalid serial hex string");
    bytes.push_back(*value);
  }
  return bytes;
}

// Zero, or more than 20 octets once encoded as a DER INTEGER (a set top bit needs a leading 0x00).
void checkSerialRange(const Data& bytes) {
  std::size_t first = 0;
  while (first < bytes.size() && bytes[first] == 0) ++first;
  if (first == bytes.size()) throw PKIError::invalidInput("Serial number must not be zero");
  const std::size_t octets = bytes.size() - first + ((bytes[first] & 0x80) != 0 ? 1 : 0);
  if (octets > maximumSerialOctets) throw PKIError::invalidInput("Serial number must not exceed 20 octets");
}

Data randomBytes(std::int64_t count) {
  if (count < 1) throw PKIError::invalidInput("Serial byte length must be > 0");
  if (count > static_cast<std::int64_t>(maximumSerialOctets))
    throw PKIError::invalidInput("Serial number must not exceed 20 octets");
  const auto n = static_cast<std::size_t>(count);
  for (;;) {
    Data bytes(n, 0);
    if (!PKIBuilder::fillRandomBytes(bytes, static_cast<std::int32_t>(n)))
      throw PKIError::opensslFailureWithQueue("Unable to generate random serial number");
    if (bytes.size() != n) throw PKIError::opensslFailure("Unable to generate random serial number");
    if (n == maximumSerialOctets) bytes[0] &= 0x7F;
    for (const std::uint8_t byte : bytes) {
      if (byte != 0) return bytes;
    }
  }
}

}  // namespace

CertificateValidity CertificateValidity::days(std::int64_t days, PKIDuration backdate) {
  const PKIDate now = std::chrono::system_clock::now();
  return {offset(now, -backdate.count()), offset(now, static_cast<double>(days) * secondsPerDay)};
}

CertificateValidity CertificateValidity::years(std::int64_t years, PKIDuration backdate) {
  std::int64_t dayCount = 0;
  if (__builtin_mul_overflow(years, std::int64_t{365}, &dayCount))
    throw PKIError::invalidInput("Certificate validity years out of range");
  const PKIDate now = std::chrono::system_clock::now();
  return {offset(now, -backdate.count()), offset(now, static_cast<double>(dayCount) * secondsPerDay)};
}

CRLValidity CRLValidity::days(std::int64_t days, PKIDuration backdate) {
  const PKIDate now = std::chrono::system_clock::now();
  return {offset(now, -backdate.count()), offset(now, static_cast<double>(days) * secondsPerDay)};
}

RevocationEntry::RevocationEntry(Data serialNumber, PKIDate revocationDate)
    : serialNumber(std::move(serialNumber)), revocationDate(revocationDate) {
  if (this->serialNumber.empty()) throw PKIError::invalidInput("Revoked certificate serial number must not be empty");
}

RevocationEntry::RevocationEntry(const Certificate& certificate, PKIDate revocationDate)
    : RevocationEntry(
          [&certificate] {
            auto serial = certificate.serialNumberData();
            if (!serial) throw PKIError::invalidInput("Certificate has no serial number");
            return std::move(*serial);
          }(),
          revocationDate) {}

Data CertificateSerialNumber::serialBytes() const {
  if (const auto* random = std::get_if<Random>(&source_)) return randomBytes(random->bytes);
  Data bytes;
  if (const auto* integer = std::get_if<std::uint64_t>(&source_)) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(*integer >> shift);
      if (byte != 0 || !bytes.empty()) bytes.push_back(byte);
    }
    if (bytes.empty()) bytes.push_back(0);
  } else if (const auto* hex = std::get_if<Hex>(&source_)) {
    bytes = hexBytes(hex->text);
  } else {
    bytes = std::get<Bytes>(source_).bytes;
    if (bytes.empty()) throw PKIError::invalidInput("Serial data must not be empty");
  }
  checkSerialRange(bytes);
  return bytes;
}

}  // namespace corvantis::crypto

using namespace corvantis::crypto;

std::size_t std::hash<CertificateValidity>::operator()(const CertificateValidity& value) const noexcept {
  return hashMix(hashDate(value.notBefore), hashDate(value.notAfter));
}

std::size_t std::hash<CRLValidity>::operator()(const CRLValidity& value) const noexcept {
  return hashMix(hashDate(value.thisUpdate), hashDate(value.nextUpdate));
}

std::size_t std::hash<RevocationEntry>::operator()(const RevocationEntry& value) const noexcept {
  return hashMix(hashBytes(value.serialNumber), hashDate(value.revocationDate));
}

std::size_t std::hash<CertificateSerialNumber>::operator()(const CertificateSerialNumber& value) const noexcept {
  const auto& source = value.source();
  std::size_t seed = source.index();
  if (const auto* random = std::get_if<CertificateSerialNumber::Random>(&source)) return hashMix(seed, std::hash<std::int64_t>()(random->bytes));
  if (const auto* integer = std::get_if<std::uint64_t>(&source)) return hashMix(seed, std::hash<std::uint64_t>()(*integer));
  if (const auto* hex = std::get_if<CertificateSerialNumber::Hex>(&source)) return hashMix(seed, std::hash<std::string>()(hex->text));
  return hashMix(seed, hashBytes(std::get<CertificateSerialNumber::Bytes>(source).bytes));
}
