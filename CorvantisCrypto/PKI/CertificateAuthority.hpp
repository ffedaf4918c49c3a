// A small certificate authority around one identity (a CA certificate and its private key): a new
// self-signed root, or opened over an existing identity; it issues identities with new keys,
// certificates for given keys and signing requests, and intermediate authorities.
//
//   CertificateAuthority root(*DistinguishedName::fromComponents({.commonName = "Root"}),
//                             KeyAlgorithm::ec(ECCurve::secp256r1), CertificateValidity::days(3650),
//                             CertificateSerialNumber::random(16));
//   auto server = root.issueIdentity(subject, KeyAlgorithm::ec(ECCurve::secp256r1),
//                                    CertificateProfile::openVPNServer({"vpn.example"}, {}), ...);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/Identity.hpp"
#include "CorvantisCrypto/PKI/CertificateProfile.hpp"
#include "CorvantisCrypto/PKI/CertificateRequest.hpp"
#include "CorvantisCrypto/PKI/CertificateRevocationList.hpp"
#include "CorvantisCrypto/PKI/PKIAlgorithms.hpp"
#include "CorvantisCrypto/PKI/Validity.hpp"

namespace corvantis::crypto {

class CertificateAuthority {
 public:
  // Every operation throws PKIError.
  // The identity's certificate must pass the CA test (X509_check_ca).
  explicit CertificateAuthority(std::shared_ptr<Identity> identity);
  // A new root: a new key and a self-signed certificate of the root profile without path length.
  CertificateAuthority(const DistinguishedName& subject, const KeyAlgorithm& keyAlgorithm,
                       const CertificateValidity& validity, const CertificateSerialNumber& serialNumber,
                       SignatureDigest signatureDigest = SignatureDigest::automatic);
  virtual ~CertificateAuthority() = default;

  const std::shared_ptr<Identity>& identity() const { return identity_; }
  const std::shared_ptr<Certificate>& certificate() const { return identity_->certificate(); }
  const std::shared_ptr<Key>& privateKey() const { return identity_->key(); }

  // An authority of this one's own class (makeAuthority) with a new key.
  std::shared_ptr<CertificateAuthority> issueIntermediateAuthority(
      const DistinguishedName& subject, const KeyAlgorithm& keyAlgorithm, const CertificateValidity& validity,
      const CertificateSerialNumber& serialNumber, std::optional<std::int64_t> pathLength = std::nullopt,
      SignatureDigest signatureDigest = SignatureDigest::automatic,
      ChainEmbedding chainEmbedding = ChainEmbedding::none) const;
  std::shared_ptr<Identity> issueIdentity(const DistinguishedName& subject, const KeyAlgorithm& keyAlgorithm,
                                          const CertificateProfile& profile, const CertificateValidity& validity,
                                          const CertificateSerialNumber& serialNumber,
                                          SignatureDigest signatureDigest = SignatureDigest::automatic,
                                          ChainEmbedding chainEmbedding = ChainEmbedding::none) const;
  // Only the public half of `publicKey` goes into the certificate.
  std::shared_ptr<Certificate> issueCertificate(const Key& publicKey, const DistinguishedName& subject,
                                                const CertificateProfile& profile,
                                                const CertificateValidity& validity,
                                                const CertificateSerialNumber& serialNumber,
                                                SignatureDigest signatureDigest = SignatureDigest::automatic,
                                                ChainEmbedding chainEmbedding = ChainEmbedding::none) const;
  // For the request's subject and key, with the caller's profile (not the one the request asks
  // for). A request whose signature does not verify is refused: it proves no possession of the key.
  std::shared_ptr<Certificate> issueCertificate(const CertificateRequest& request, const CertificateProfile& profile,
                                                const CertificateValidity& validity,
                                                const CertificateSerialNumber& serialNumber,
                                                SignatureDigest signatureDigest = SignatureDigest::automatic,
                                                ChainEmbedding chainEmbedding = ChainEmbedding::none) const;

  // A new signed list holding the existing list's entries and the new ones; a serial revoked again
  // keeps only its newest entry. The existing list must be this authority's own.
  CertificateRevocationList generateCRL(const std::optional<CertificateRevocationList>& existing,
                                        const std::vector<RevocationEntry>& revoking, const CRLValidity& validity,
                                        SignatureDigest signatureDigest = SignatureDigest::automatic) const;
  // generateCRL with one entry for a certificate this authority issued.
  CertificateRevocationList revoke(const Certificate& certificate,
                                   const std::optional<CertificateRevocationList>& existing, PKIDate revocationDate,
                                   const CRLValidity& validity,
                                   SignatureDigest signatureDigest = SignatureDigest::automatic) const;

 protected:
  // Makes the authorities issueIntermediateAuthority returns; a subclass returns its own class.
  virtual std::shared_ptr<CertificateAuthority> makeAuthority(std::shared_ptr<Identity> identity) const;

 private:
  std::shared_ptr<Identity> identity_;
};

}  // namespace corvantis::crypto
