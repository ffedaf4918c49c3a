// X.509 version 2 certificate revocation lists: read from DER or PEM, written as PEM, and asked
// whether they revoke a certificate. CertificateAuthority makes and merges them.
//
//   auto list = authority.revoke(*leaf, std::nullopt, now, CRLValidity::days(7));
//   list.isRevoked(*leaf);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/PKI/PKIAlgorithms.hpp"
#include "CorvantisCrypto/PKI/Validity.hpp"

namespace corvantis::crypto {

class CertificateRevocationList final {
 public:
  // Both readers throw PKIError. Exactly one list: trailing bytes refuse it.
  static CertificateRevocationList fromDerData(std::span<const std::uint8_t> derData);
  // The "X509 CRL" markers, then the "CRL" ones.
  static CertificateRevocationList fromPemString(std::string_view pemString);

  const std::shared_ptr<DistinguishedName>& issuer() const { return issuer_; }
  const std::optional<PKIDate>& thisUpdate() const { return thisUpdate_; }
  const std::optional<PKIDate>& nextUpdate() const { return nextUpdate_; }
  // In the list's order; serials as minimal big-endian bytes (0x00 for zero).
  const std::vector<RevocationEntry>& revokedCertificates() const { return revokedCertificates_; }
  const Data& derData() const { return derData_; }
  std::string pemString() const;

  // The entry whose serial bytes are exactly the certificate's.
  std::optional<RevocationEntry> revocationEntry(const Certificate& certificate) const;
  bool isRevoked(const Certificate& certificate) const { return revocationEntry(certificate).has_value(); }

 private:
  CertificateRevocationList() = default;

  std::shared_ptr<DistinguishedName> issuer_;
  std::optional<PKIDate> thisUpdate_;
  std::optional<PKIDate> nextUpdate_;
  std::vector<RevocationEntry> revokedCertificates_;
  Data derData_;
};

namespace PKIBuilder {

// The entries that can be read; one that cannot is left out.
std::vector<RevocationEntry> revocationEntries(const X509_CRL* list);
// A signed list of `entries` (sorted by serial) issued by the certificate's subject; throws PKIError.
Data makeCRL(const Certificate& issuerCertificate, const Key& issuerKey, const std::vector<RevocationEntry>& entries,
             const CRLValidity& validity, SignatureDigest signatureDigest);
void setCRLValidity(const CRLValidity& validity, X509_CRL* list);
void addRevokedEntry(const RevocationEntry& entry, X509_CRL* list);
// The bytes as an unsigned big-endian integer; nullptr for no bytes. The caller frees it.
ASN1_INTEGER* asn1Integer(std::span<const std::uint8_t> serial);

}  // namespace PKIBuilder
}  // namespace corvantis::crypto
