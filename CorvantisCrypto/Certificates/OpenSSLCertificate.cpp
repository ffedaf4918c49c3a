#include "CorvantisCrypto/Certificates/OpenSSLCertificate.hpp"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"

namespace corvantis::crypto {

std::shared_ptr<OpenSSLCertificate> OpenSSLCertificate::fromDerData(std::span<const std::uint8_t> data) {
  X509* certificate = decodeDERStrict<X509>(data, d2i_X509, X509_free);
  if (certificate == nullptr) return nullptr;
  return std::make_shared<OpenSSLCertificate>(certificate);
}

OpenSSLCertificate::~OpenSSLCertificate() { X509_free(certificate_); }

Data OpenSSLCertificate::derData() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  std::optional<Data> bytes;
  if (i2d_X509_bio(bio, certificate_) == 1) bytes = collectMemoryBIO(bio);
  BIO_free(bio);
  return bytes.value_or(Data{});
}

std::shared_ptr<DistinguishedName> OpenSSLCertificate::subject() const {
  return DistinguishedName::fromX509Name(X509_get_subject_name(certificate_));
}

std::shared_ptr<DistinguishedName> OpenSSLCertificate::issuer() const {
  return DistinguishedName::fromX509Name(X509_get_issuer_name(certificate_));
}

std::optional<std::string> OpenSSLCertificate::commonName() const {
  auto name = subject();
  return name ? name->commonName() : std::nullopt;
}

std::optional<std::string> OpenSSLCertificate::emailAddress() const {
  auto name = subject();
  return name ? name->email() : std::nullopt;
}

std::optional<std::string> OpenSSLCertificate::subjectOneLine() const {
  const X509_NAME* name = X509_get_subject_name(certificate_);
  if (name == nullptr) return std::nullopt;
  char* line = X509_NAME_oneline(name, nullptr, 0);
  if (line == nullptr) return std::nullopt;
  std::string text(line);
  OPENSSL_free(line);
  return text;
}

std::optional<std::string> OpenSSLCertificate::shortDescription() const { return subjectOneLine(); }

std::optional<std::string> OpenSSLCertificate::longDescription() const { return subjectOneLine(); }

std::optional<std::string> OpenSSLCertificate::subjectSummary() const {
  if (auto name = commonName()) return name;
  return subjectOneLine();
}

std::optional<Data> OpenSSLCertificate::serialNumberData() const {
  return serialBytesFromASN1Integer(X509_get_serialNumber(certificate_));
}

std::optional<Data> serialBytesFromASN1Integer(const ASN1_INTEGER* serial) {
  if (serial == nullptr) return std::nullopt;
  BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
  if (number == nullptr) return std::nullopt;
  std::optional<Data> result;
  const int bits = BN_num_bits(number);
  if (bits < 1) {
    result = Data{0};
  } else {
    Data bytes(static_cast<std::size_t>(bits + 7) / 8);
    if (BN_bn2bin(number, bytes.data()) == static_cast<int>(bytes.size())) result = std::move(bytes);
  }
  BN_free(number);
  return result;
}

std::optional<CertificateBacking::Date> dateFromASN1Time(const ASN1_TIME* time) {
  if (time == nullptr) return std::nullopt;
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{parts.tm_year + 1900}, month{static_cast<unsigned>(parts.tm_mon + 1)},
                            day{static_cast<unsigned>(parts.tm_mday)}};
  if (!date.ok() || parts.tm_hour < 0 || parts.tm_hour > 23 || parts.tm_min < 0 || parts.tm_min > 59 ||
      parts.tm_sec < 0 || parts.tm_sec > 60) {
    return std::nullopt;
  }
  // Calendar arithmetic in UTC, as timegm does; never the local zone.
  const sys_seconds point =
      sys_days{date} + hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec};
  return time_point_cast<system_clock::duration>(point);
}

std::optional<CertificateBacking::Date> OpenSSLCertificate::notBefore() const {
  return dateFromASN1Time(X509_get0_notBefore(certificate_));
}

std::optional<CertificateBacking::Date> OpenSSLCertificate::notAfter() const {
  return dateFromASN1Time(X509_get0_notAfter(certificate_));
}

std::shared_ptr<Key> OpenSSLCertificate::publicKey() const {
  auto key = OpenSSLKey::create(X509_get_pubkey(certificate_), Key::KeyClass::publicKey);
  if (!key) return nullptr;
  return Key::fromOpenSSLKey(std::move(key));
}

std::optional<Data> OpenSSLCertificate::publicKeyData() const {
  auto key = OpenSSLKey::create(X509_get_pubkey(certificate_), Key::KeyClass::publicKey);
  if (!key) return std::nullopt;
  return OpenSSLKeyBacking(std::move(key)).rawData();
}

std::optional<std::string> OpenSSLCertificate::signatureAlgorithmOID() const {
  const int nid = X509_get_signature_nid(certificate_);
  if (nid == 0) return std::nullopt;
  return oidText(OBJ_nid2obj(nid));
}

}  // namespace corvantis::crypto
