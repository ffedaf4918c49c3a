#include "CorvantisCrypto/PKI/CertificateAuthority.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CorvantisCrypto/PKI/CertificateBuilder.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/KeyGeneration.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

namespace corvantis::crypto {

namespace {

constexpr const char* kNotACA = "Identity certificate is not a CA certificate";

std::shared_ptr<Key> newKey(const KeyAlgorithm& algorithm) {
  auto key = Key::fromOpenSSLKey(PKIBuilder::generateKey(algorithm));
  if (!key) throw PKIError::opensslFailure("Unable to wrap generated key");
  return key;
}

const std::shared_ptr<Identity>& checkedAuthority(const std::shared_ptr<Identity>& identity) {
  if (!identity || !identity->certificate() || !identity->certificate()->isCertificateAuthority())
    throw PKIError::invalidInput(kNotACA);
  return identity;
}

std::shared_ptr<Identity> selfSignedRoot(const DistinguishedName& subject, const KeyAlgorithm& keyAlgorithm,
                                         const CertificateValidity& validity,
                                         const CertificateSerialNumber& serialNumber,
                                         SignatureDigest signatureDigest) {
  auto key = newKey(keyAlgorithm);
  auto certificate = PKIBuilder::selfSignCertificate(*key, subject, CertificateProfile::rootCertificateAuthority(),
                                                     validity, serialNumber, signatureDigest);
  return PKIBuilder::makeIdentity(std::move(certificate), std::move(key), false, true);
}

}  // namespace

bool Certificate::isCertificateAuthority() const {
  OwnedX509 x509(decodeDERStrict<X509>(derData(), d2i_X509, X509_free));
  return x509 && X509_check_ca(x509.get()) > 0;
}

CertificateAuthority::CertificateAuthority(std::shared_ptr<Identity> identity)
    : identity_(checkedAuthority(identity)) {}

CertificateAuthority::CertificateAuthority(const DistinguishedName& subject, const KeyAlgorithm& keyAlgorithm,
                                           const CertificateValidity& validity,
                                           const CertificateSerialNumber& serialNumber,
                                           SignatureDigest signatureDigest)
    : identity_(checkedAuthority(selfSignedRoot(subject, keyAlgorithm, validity, serialNumber, signatureDigest))) {}

std::shared_ptr<CertificateAuthority> CertificateAuthority::makeAuthority(std::shared_ptr<Identity> identity) const {
  return std::make_shared<CertificateAuthority>(std::move(identity));
}

std::shared_ptr<CertificateAuthority> CertificateAuthority::issueIntermediateAuthority(
    const DistinguishedName& subject, const KeyAlgorithm& keyAlgorithm, const CertificateValidity& validity,
    const CertificateSerialNumber& serialNumber, std::optional<std::int64_t> pathLength,
    SignatureDigest signatureDigest, ChainEmbedding chainEmbedding) const {
  return makeAuthority(issueIdentity(subject, keyAlgorithm, CertificateProfile::intermediateCertificateAuthority(pathLength),
                                     validity, serialNumber, signatureDigest, chainEmbedding));
}

std::shared_ptr<Identity> CertificateAuthority::issueIdentity(const DistinguishedName& subject,
                                                              const KeyAlgorithm& keyAlgorithm,
                                                              const CertificateProfile& profile,
                                                              const CertificateValidity& validity,
                                                              const CertificateSerialNumber& serialNumber,
                                                              SignatureDigest signatureDigest,
                                                              ChainEmbedding chainEmbedding) const {
  auto key = newKey(keyAlgorithm);
  auto certificate =
      issueCertificate(*key, subject, profile, validity, serialNumber, signatureDigest, chainEmbedding);
  return PKIBuilder::makeIdentity(std::move(certificate), std::move(key), false, true);
}

std::shared_ptr<Certificate> CertificateAuthority::issueCertificate(const Key& publicKey,
                                                                    const DistinguishedName& subject,
                                                                    const CertificateProfile& profile,
                                                                    const CertificateValidity& validity,
                                                                    const CertificateSerialNumber& serialNumber,
                                                                    SignatureDigest signatureDigest,
                                                                    ChainEmbedding chainEmbedding) const {
  return PKIBuilder::issueCertificate(publicKey, subject, profile, validity, serialNumber, signatureDigest, *identity_,
                                      chainEmbedding);
}

std::shared_ptr<Certificate> CertificateAuthority::issueCertificate(const CertificateRequest& request,
                                                                    const CertificateProfile& profile,
                                                                    const CertificateValidity& validity,
                                                                    const CertificateSerialNumber& serialNumber,
                                                                    SignatureDigest signatureDigest,
                                                                    ChainEmbedding chainEmbedding) const {
  OwnedX509Request decoded(decodeDERStrict<X509_REQ>(request.derData(), d2i_X509_REQ, X509_REQ_free));
  OwnedKey key(decoded ? request.publicKey()->makeOpenSSLKey() : nullptr);
  if (!key || X509_REQ_verify(decoded.get(), key.get()) != 1) {
    ERR_clear_error();
    throw PKIError::invalidInput("CSR signature does not verify");
  }
  return issueCertificate(*request.publicKey(), *request.subject(), profile, validity, serialNumber, signatureDigest,
                          chainEmbedding);
}

}  // namespace corvantis::crypto
