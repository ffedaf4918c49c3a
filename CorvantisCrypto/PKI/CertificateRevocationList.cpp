#include "CorvantisCrypto/PKI/CertificateRevocationList.hpp"

#include <algorithm>
#include <climits>
#include <map>

#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLCertificate.hpp"
#include "CorvantisCrypto/PKI/CertificateAuthority.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/NameHelpers.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/Certificates/PEMHelpers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

namespace corvantis::crypto {

namespace {

constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
    {"-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
    {"-----BEGIN CRL-----", "-----END CRL-----"},
};

using OwnedTime = OpenSSLPointer<ASN1_TIME, ASN1_TIME_free>;
using OwnedRevoked = OpenSSLPointer<X509_REVOKED, X509_REVOKED_free>;

OwnedTime timeAt(PKIDate date) { return OwnedTime(ASN1_TIME_set(nullptr, static_cast<time_t>(secondsSince1970(date)))); }

// Serials are merged by their value: 0x0005 and 0x05 are one certificate.
Data mergeKey(const Data& serial) {
  auto first = std::find_if(serial.begin(), serial.end(), [](std::uint8_t byte) { return byte != 0; });
  if (first == serial.end()) return Data{0};
  return Data(first, serial.end());
}

bool namesDiffer(const std::shared_ptr<DistinguishedName>& a, const std::shared_ptr<DistinguishedName>& b) {
  return a && b && !DistinguishedName::attributesEqual(a->attributes(), b->attributes());
}

}  // namespace

std::vector<RevocationEntry> PKIBuilder::revocationEntries(const X509_CRL* list) {
  std::vector<RevocationEntry> entries;
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(list));
  if (revoked == nullptr) return entries;
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
    if (entry == nullptr) continue;
    auto serial = serialBytesFromASN1Integer(X509_REVOKED_get0_serialNumber(entry));
    if (!serial) continue;
    const auto date = dateFromASN1Time(X509_REVOKED_get0_revocationDate(entry));
    if (!date) continue;
    entries.emplace_back(std::move(*serial), *date);
  }
  return entries;
}

ASN1_INTEGER* PKIBuilder::asn1Integer(std::span<const std::uint8_t> serial) {
  if (serial.empty() || serial.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  OwnedBIGNUM number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!number) return nullptr;
  return BN_to_ASN1_INTEGER(number.get(), nullptr);
}

void PKIBuilder::setCRLValidity(const CRLValidity& validity, X509_CRL* list) {
  const OwnedTime thisUpdate = timeAt(validity.thisUpdate);
  const OwnedTime nextUpdate = timeAt(validity.nextUpdate);
  if (!thisUpdate || !nextUpdate) throw PKIError::opensslFailureWithQueue("Unable to build CRL validity timestamps");
  if (X509_CRL_set1_lastUpdate(list, thisUpdate.get()) != 1 || X509_CRL_set1_nextUpdate(list, nextUpdate.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set CRL validity");
}

void PKIBuilder::addRevokedEntry(const RevocationEntry& entry, X509_CRL* list) {
  OwnedRevoked revoked(X509_REVOKED_new());
  if (!revoked) throw PKIError::opensslFailure("Unable to allocate CRL revoked entry");
  const OwnedASN1Integer serial(asn1Integer(entry.serialNumber));
  if (!serial) throw PKIError::opensslFailure("Unable to encode revoked serial number");
  if (X509_REVOKED_set_serialNumber(revoked.get(), serial.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set revoked serial number");
  const OwnedTime date = timeAt(entry.revocationDate);
  if (!date) throw PKIError::opensslFailureWithQueue("Unable to encode revocation date");
  if (X509_REVOKED_set_revocationDate(revoked.get(), date.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set revocation date");
  if (X509_CRL_add0_revoked(list, revoked.get()) == 0)
    throw PKIError::opensslFailureWithQueue("Unable to add CRL revoked entry");
  revoked.release();  // the list owns it now
}

Data PKIBuilder::makeCRL(const Certificate& issuerCertificate, const Key& issuerKey,
                         const std::vector<RevocationEntry>& entries, const CRLValidity& validity,
                         SignatureDigest signatureDigest) {
  OpenSSL::loadProviders();
  if (!(validity.thisUpdate < validity.nextUpdate))
    throw PKIError::invalidInput("CRL thisUpdate must be before nextUpdate");
  const OwnedX509 issuer(decodeDERStrict<X509>(issuerCertificate.derData(), d2i_X509, X509_free));
  if (!issuer) throw PKIError::opensslFailure("Unable to parse issuer certificate");
  const OwnedX509CRL list(X509_CRL_new());
  if (!list) throw PKIError::opensslFailure("Unable to allocate X509 CRL");
  if (X509_CRL_set_version(list.get(), 1) != 1) throw PKIError::opensslFailureWithQueue("Unable to set CRL version");
  const X509_NAME* name = X509_get_subject_name(issuer.get());
  if (name == nullptr || X509_CRL_set_issuer_name(list.get(), name) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set CRL issuer");
  setCRLValidity(validity, list.get());
  for (const auto& entry : entries) addRevokedEntry(entry, list.get());
  if (X509_CRL_sort(list.get()) != 1) throw PKIError::opensslFailureWithQueue("Unable to sort CRL entries");
  const OwnedKey key(issuerKey.makeOpenSSLKey());
  if (!key) throw PKIError::opensslFailure("Unable to parse issuer private key");
  const EVP_MD* digest = messageDigest(issuerKey, signatureDigest);
  if (X509_CRL_sign(list.get(), key.get(), digest) < 1) throw PKIError::opensslFailureWithQueue("Unable to sign CRL");
  const OwnedBIO bio = newMemoryBIO();
  if (!bio) throw PKIError::opensslFailure("Unable to allocate CRL BIO");
  std::optional<Data> der;
  if (i2d_X509_CRL_bio(bio.get(), list.get()) == 1) der = collectMemoryBIO(bio.get());
  if (!der) throw PKIError::opensslFailureWithQueue("Unable to encode CRL DER");
  return *der;
}

CertificateRevocationList CertificateRevocationList::fromDerData(std::span<const std::uint8_t> derData) {
  OpenSSL::loadProviders();
  const OwnedX509CRL list(decodeDERStrict<X509_CRL>(derData, d2i_X509_CRL, X509_CRL_free));
  if (!list) throw PKIError::invalidInput("Invalid CRL DER");
  CertificateRevocationList result;
  if (const X509_NAME* issuer = X509_CRL_get_issuer(list.get())) result.issuer_ = PKIBuilder::distinguishedName(issuer);
  result.thisUpdate_ = dateFromASN1Time(X509_CRL_get0_lastUpdate(list.get()));
  result.nextUpdate_ = dateFromASN1Time(X509_CRL_get0_nextUpdate(list.get()));
  result.revokedCertificates_ = PKIBuilder::revocationEntries(list.get());
  result.derData_.assign(derData.begin(), derData.end());
  return result;
}

CertificateRevocationList CertificateRevocationList::fromPemString(std::string_view pemString) {
  for (const auto& [begin, end] : kMarkers) {
    if (auto der = pemBody(pemString, begin, end)) return fromDerData(*der);
  }
  throw PKIError::invalidInput("Invalid CRL PEM");
}

std::string CertificateRevocationList::pemString() const { return pemText("X509 CRL", derData_); }

std::optional<RevocationEntry> CertificateRevocationList::revocationEntry(const Certificate& certificate) const {
  const auto serial = certificate.serialNumberData();
  if (!serial) return std::nullopt;
  for (const auto& entry : revokedCertificates_) {
    if (entry.serialNumber == *serial) return entry;
  }
  return std::nullopt;
}

CertificateRevocationList CertificateAuthority::generateCRL(const std::optional<CertificateRevocationList>& existing,
                                                            const std::vector<RevocationEntry>& revoking,
                                                            const CRLValidity& validity,
                                                            SignatureDigest signatureDigest) const {
  if (!(validity.thisUpdate < validity.nextUpdate))
    throw PKIError::invalidInput("CRL thisUpdate must be before nextUpdate");
  if (existing && namesDiffer(existing->issuer(), certificate()->subject()))
    throw PKIError::invalidInput("Existing CRL issuer does not match this certificate authority");
  std::map<Data, RevocationEntry> merged;
  const auto put = [&merged](const RevocationEntry& entry) { merged.insert_or_assign(mergeKey(entry.serialNumber), entry); };
  if (existing) std::for_each(existing->revokedCertificates().begin(), existing->revokedCertificates().end(), put);
  std::for_each(revoking.begin(), revoking.end(), put);
  std::vector<RevocationEntry> entries;
  for (const auto& [key, entry] : merged) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(),
            [](const RevocationEntry& a, const RevocationEntry& b) { return a.serialNumber < b.serialNumber; });
  return CertificateRevocationList::fromDerData(
      PKIBuilder::makeCRL(*certificate(), *privateKey(), entries, validity, signatureDigest));
}

CertificateRevocationList CertificateAuthority::revoke(const Certificate& certificate,
                                                       const std::optional<CertificateRevocationList>& existing,
                                                       PKIDate revocationDate, const CRLValidity& validity,
                                                       SignatureDigest signatureDigest) const {
  if (namesDiffer(certificate.issuer(), this->certificate()->subject()))
    throw PKIError::invalidInput("Certificate was not issued by this certificate authority");
  return generateCRL(existing, {RevocationEntry(certificate, revocationDate)}, validity, signatureDigest);
}

}  // namespace corvantis::crypto
