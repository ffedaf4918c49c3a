// Signed X.509 version 3 certificates from a public key, a subject and a profile: issued by an
// identity or self-signed by the new key.
#pragma once

#include <memory>

#include <openssl/types.h>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/Identity.hpp"
#include "CorvantisCrypto/PKI/CertificateProfile.hpp"
#include "CorvantisCrypto/PKI/PKIAlgorithms.hpp"
#include "CorvantisCrypto/PKI/Validity.hpp"

namespace corvantis::crypto::PKIBuilder {

// Every operation throws PKIError.
// TLS client and server purposes are kept off CA certificates.
void validateCAExtendedKeyUsage(const CertificateProfile& profile);
void setSerialNumber(const CertificateSerialNumber& serialNumber, X509* certificate);
// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise.
void setValidity(const CertificateValidity& validity, X509* certificate);
// An owned EVP_PKEY for the certificate's public key, or nullptr.
EVP_PKEY* openSSLPublicKey(const Key& key);
void addExtensions(X509* certificate, X509* issuer, const CertificateProfile& profile);
void addCustomExtension(const CustomX509Extension& extension, X509* certificate);
std::shared_ptr<Identity> makeIdentity(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> key,
                                       bool onToken, bool verifyKeyMatch);
// Fresh OpenSSL-backed copies of the certificate and everything chained behind it.
std::shared_ptr<Certificate> cloneChain(const Certificate& certificate);

// The issued form: issuer name, authority key identifier and signature from `issuer`, the chain
// behind the new certificate from `chainEmbedding`.
std::shared_ptr<Certificate> issueCertificate(const Key& publicKey, const DistinguishedName& subject,
                                              const CertificateProfile& profile, const CertificateValidity& validity,
                                              const CertificateSerialNumber& serialNumber,
                                              SignatureDigest signatureDigest, const Identity& issuer,
                                              ChainEmbedding chainEmbedding);
// The self-signed form: `key` (a private key) is subject key and signing key; no chain.
std::shared_ptr<Certificate> selfSignCertificate(const Key& key, const DistinguishedName& subject,
                                                 const CertificateProfile& profile,
                                                 const CertificateValidity& validity,
                                                 const CertificateSerialNumber& serialNumber,
                                                 SignatureDigest signatureDigest);

}  // namespace corvantis::crypto::PKIBuilder
