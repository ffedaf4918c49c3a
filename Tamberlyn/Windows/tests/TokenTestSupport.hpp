// Certificates for the token tests, made in the test with OpenSSL, as base64 DER the way
// OpenVPN hands them over.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/Base64.hpp"

namespace tamberlyn::testing {

// Self-signed, with exactly the subject entries given ("CN", "O", "emailAddress" ...).
inline std::string base64Certificate(const std::vector<std::pair<std::string, std::string>>& subject) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& [field, value] : subject)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(x.get(), &der);
  std::string text = corvantis::crypto::base64Encoded({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  return text;
}

inline std::string aliceCertificate() { return base64Certificate({{"CN", "Alice"}, {"O", "Example"}}); }

}  // namespace tamberlyn::testing
