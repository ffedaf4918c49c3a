// Owning handles for the OpenSSL objects the PKI builder makes, freed on every path.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvantis::crypto {

template <typename T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* object) const { Free(object); }
};

template <typename T, void (*Free)(T*)>
using OpenSSLPointer = std::unique_ptr<T, OpenSSLDeleter<T, Free>>;

namespace detail {
inline void freeBIO(BIO* bio) { BIO_free(bio); }
}  // namespace detail

using OwnedX509 = OpenSSLPointer<X509, X509_free>;
using OwnedX509Request = OpenSSLPointer<X509_REQ, X509_REQ_free>;
using OwnedX509CRL = OpenSSLPointer<X509_CRL, X509_CRL_free>;
using OwnedX509Name = OpenSSLPointer<X509_NAME, X509_NAME_free>;
using OwnedX509Extension = OpenSSLPointer<X509_EXTENSION, X509_EXTENSION_free>;
using OwnedKey = OpenSSLPointer<EVP_PKEY, EVP_PKEY_free>;
using OwnedKeyContext = OpenSSLPointer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using OwnedBIO = OpenSSLPointer<BIO, detail::freeBIO>;
using OwnedBIGNUM = OpenSSLPointer<BIGNUM, BN_free>;
using OwnedASN1Integer = OpenSSLPointer<ASN1_INTEGER, ASN1_INTEGER_free>;
using OwnedASN1Object = OpenSSLPointer<ASN1_OBJECT, ASN1_OBJECT_free>;
using OwnedOctetString = OpenSSLPointer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using OwnedPKCS12 = OpenSSLPointer<PKCS12, PKCS12_free>;

inline OwnedBIO newMemoryBIO() { return OwnedBIO(BIO_new(BIO_s_mem())); }

}  // namespace corvantis::crypto
