// The OpenSSL backing of a Certificate: one owned X509.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "CorvantisCrypto/Certificates/CertificateBacking.hpp"

namespace corvantis::crypto {

class OpenSSLCertificate final : public CertificateBacking {
 public:
  // Strict DER: nullptr unless the bytes are exactly one certificate.
  static std::shared_ptr<OpenSSLCertificate> fromDerData(std::span<const std::uint8_t> data);

  // Takes ownership of `certificate` (not null).
  explicit OpenSSLCertificate(X509* certificate) : certificate_(certificate) {}
  OpenSSLCertificate(const OpenSSLCertificate&) = delete;
  OpenSSLCertificate& operator=(const OpenSSLCertificate&) = delete;
  ~OpenSSLCertificate() override;

  X509* certificate() const { return certificate_; }

  bool isSecurityFramework() const override { return false; }
  Data derData() const override;
  std::optional<std::string> commonName() const override;
  std::optional<std::string> emailAddress() const override;
  std::shared_ptr<DistinguishedName> subject() const override;
  std::shared_ptr<DistinguishedName> issuer() const override;
  // Both descriptions are X509_NAME_oneline of the subject ("/CN=.../O=...").
  std::optional<std::string> shortDescription() const override;
  std::optional<std::string> longDescription() const override;
  // The subject's first common name, else the one-line subject.
  std::optional<std::string> subjectSummary() const override;
  std::optional<Data> serialNumberData() const override;
  std::optional<Date> notBefore() const override;
  std::optional<Date> notAfter() const override;
  std::shared_ptr<Key> publicKey() const override;
  // DER SubjectPublicKeyInfo.
  std::optional<Data> publicKeyData() const override;
  std::optional<std::string> signatureAlgorithmOID() const override;

 private:
  std::optional<std::string> subjectOneLine() const;

  X509* certificate_;
};

// A serial number's magnitude in big-endian bytes without leading zeros; zero is one zero byte.
std::optional<Data> serialBytesFromASN1Integer(const ASN1_INTEGER* serial);

// An ASN.1 time as a point in time, read in UTC; nullopt for no time or an impossible date.
std::optional<CertificateBacking::Date> dateFromASN1Time(const ASN1_TIME* time);

}  // namespace corvantis::crypto
