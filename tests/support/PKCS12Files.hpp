#pragma once

// PKCS#12 files made in the test with a P-256 key and its self-signed certificate, with the
// encryptions and iteration counts a case needs.

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace pkcs12test {

struct Options {
    const char* password = "fuzz";
    bool withKey = true;
    int keyEncryption = 0;          // 0: the default (PBES2); -1: none
    int certificateEncryption = 0;  // 0: the default (PBES2); -1: none
    int iterations = 1;             // of the key's and the certificate's encryption
    int macIterations = 1;          // -1: no MAC
    // Put into the MAC's iteration count after the MAC is made (which no longer verifies then).
    long macIterationsClaimed = 0;
};

inline std::vector<std::uint8_t> pkcs12File(const Options& options)
{
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> certificate(X509_new(), X509_free);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    std::unique_ptr<PKCS12, void (*)(PKCS12*)> p12(
        PKCS12_create(options.password, "client", options.withKey ? key.get() : nullptr, certificate.get(), nullptr, options.keyEncryption,
                      options.certificateEncryption, options.iterations,
                      // A count of 1 is left out of the file, and so could not be changed.
                      options.macIterationsClaimed != 0 ? 2 : options.macIterations, 0),
        PKCS12_free);
    if (!p12) return {};
    if (options.macIterationsClaimed != 0) {
        const ASN1_INTEGER* count = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, p12.get());
        ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(count), options.macIterationsClaimed);
    }
    unsigned char* out = nullptr;
    const int length = i2d_PKCS12(p12.get(), &out);
    std::vector<std::uint8_t> der(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return der;
}

} // namespace pkcs12test
