// PKCS#10 certificate signing requests: read from DER or PEM, written as PEM, and made here from a
// subject, a private key and the extensions of a profile.
//
//   CertificateRequest request(subject, key, CertificateProfile::openVPNClient());
//   request.pemString();
//   CertificateRequest::fromPemString(text).subject();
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
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/PKI/CertificateProfile.hpp"
#include "CorvantisCrypto/PKI/PKIAlgorithms.hpp"

namespace corvantis::crypto {

class CertificateRequest final {
 public:
  // Every constructor throws PKIError.
  // Exactly one request: trailing bytes refuse it.
  static CertificateRequest fromDerData(std::span<const std::uint8_t> derData);
  // The "CERTIFICATE REQUEST" markers, then the "NEW CERTIFICATE REQUEST" ones.
  static CertificateRequest fromPemString(std::string_view pemString);
  // A new request signed by `privateKey`, asking for the profile's extensions (not its custom ones).
  CertificateRequest(const DistinguishedName& subject, const Key& privateKey,
                     const std::optional<CertificateProfile>& profile = std::nullopt,
                     SignatureDigest signatureDigest = SignatureDigest::automatic);

  const std::shared_ptr<DistinguishedName>& subject() const { return subject_; }
  // OpenSSL-backed, key class public.
  const std::shared_ptr<Key>& publicKey() const { return publicKey_; }
  // The profile given when the request was made here; absent for every request read back.
  const std::optional<CertificateProfile>& requestedProfile() const { return requestedProfile_; }
  const Data& derData() const { return derData_; }
  std::string pemString() const;

 private:
  CertificateRequest() = default;

  std::shared_ptr<DistinguishedName> subject_;
  std::shared_ptr<Key> publicKey_;
  std::optional<CertificateProfile> requestedProfile_;
  Data derData_;
};

namespace PKIBuilder {

struct ExtensionEntry {
  std::int32_t nid;
  // OpenSSL's extension configuration syntax, as X509V3_EXT_conf_nid takes it.
  std::string value;

  friend bool operator==(const ExtensionEntry&, const ExtensionEntry&) = default;
};

// The profile's extensions in the order they are written: basic constraints, key usage, extended
// key usage, subject alternative names, key identifiers, the Netscape types (server first).
std::vector<ExtensionEntry> extensionEntries(const CertificateProfile& profile);

// One extension of `entry`. The subject alternative names and extended key usages are built from
// the profile's values themselves, so that one value is always one name or one usage, whatever
// separators it holds. Throws PKIError (`failure` with OpenSSL's text first).
X509_EXTENSION* makeExtension(const ExtensionEntry& entry, const CertificateProfile& profile, X509V3_CTX* context,
                              std::string_view failure);

Data makeSigningRequest(const DistinguishedName& subject, const Key& privateKey,
                        const std::optional<CertificateProfile>& profile, SignatureDigest signatureDigest);
void addRequestExtensions(const CertificateProfile& profile, X509_REQ* request);

}  // namespace PKIBuilder
}  // namespace corvantis::crypto
