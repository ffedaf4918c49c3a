// When a certificate or revocation list is valid, where a new serial number comes from, and
// which certificate a revocation list revokes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto {

class Certificate;

using PKIDate = std::chrono::system_clock::time_point;
using PKIDuration = std::chrono::duration<double>;

// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction cut off toward zero.
inline std::int64_t secondsSince1970(PKIDate date) {
  return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

struct CertificateValidity {
  CertificateValidity(PKIDate notBefore, PKIDate notAfter) : notBefore(notBefore), notAfter(notAfter) {}
  // Both dates count from one reading of now: the end does not move with the backdate.
  static CertificateValidity days(std::int64_t days, PKIDuration backdate = PKIDuration(0));
  // Every year is 365 days. Throws PKIError::invalidInput when the day count overflows.
  static CertificateValidity years(std::int64_t years, PKIDuration backdate = PKIDuration(0));

  PKIDate notBefore;
  PKIDate notAfter;

  friend bool operator==(const CertificateValidity&, const CertificateValidity&) = default;
};

struct CRLValidity {
  CRLValidity(PKIDate thisUpdate, PKIDate nextUpdate) : thisUpdate(thisUpdate), nextUpdate(nextUpdate) {}
  static CRLValidity days(std::int64_t days, PKIDuration backdate = PKIDuration(0));

  PKIDate thisUpdate;
  PKIDate nextUpdate;

  friend bool operator==(const CRLValidity&, const CRLValidity&) = default;
};

struct RevocationEntry {
  // Throws PKIError::invalidInput for empty serial bytes; leading zero bytes stay.
  RevocationEntry(Data serialNumber, PKIDate revocationDate);
  RevocationEntry(const Certificate& certificate, PKIDate revocationDate);

  Data serialNumber;
  PKIDate revocationDate;

  friend bool operator==(const RevocationEntry&, const RevocationEntry&) = default;
};

// Serial bytes are an unsigned big-endian integer. Every source is held to what certificates
// allow: a serial of zero, or one that needs more than 20 octets as a DER INTEGER, is refused.
class CertificateSerialNumber {
 public:
  struct Random {
    std::int64_t bytes;
    friend bool operator==(const Random&, const Random&) = default;
  };
  struct Hex {
    std::string text;
    friend bool operator==(const Hex&, const Hex&) = default;
  };
  struct Bytes {
    Data bytes;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  using Source = std::variant<Random, std::uint64_t, Hex, Bytes>;

  static CertificateSerialNumber random(std::int64_t bytes) { return CertificateSerialNumber(Random{bytes}); }
  static CertificateSerialNumber integer(std::uint64_t value) { return CertificateSerialNumber(value); }
  static CertificateSerialNumber hex(std::string text) { return CertificateSerialNumber(Hex{std::move(text)}); }
  static CertificateSerialNumber data(Data bytes) { return CertificateSerialNumber(Bytes{std::move(bytes)}); }

  const Source& source() const { return source_; }

  // Throws PKIError. A random serial of 20 bytes has its top bit cleared so that it stays within
  // 20 DER octets, and one that comes out all zero is drawn again.
  Data serialBytes() const;

  friend bool operator==(const CertificateSerialNumber&, const CertificateSerialNumber&) = default;

 private:
  explicit CertificateSerialNumber(Source source) : source_(std::move(source)) {}
  Source source_;
};

}  // namespace corvantis::crypto

template <>
struct std::hash<corvantis::crypto::CertificateValidity> {
  std::size_t operator()(const corvantis::crypto::CertificateValidity& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::CRLValidity> {
  std::size_t operator()(const corvantis::crypto::CRLValidity& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::RevocationEntry> {
  std::size_t operator()(const corvantis::crypto::RevocationEntry& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::CertificateSerialNumber> {
  std::size_t operator()(const corvantis::crypto::CertificateSerialNumber& value) const noexcept;
};
