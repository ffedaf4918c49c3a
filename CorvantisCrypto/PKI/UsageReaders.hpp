// A certificate's key usages, extended key usages and subject alternative names, read back from
// the text OpenSSL prints for each extension.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/PKI/CertificateProfile.hpp"

namespace corvantis::crypto::PKIBuilder {

// What X509V3_EXT_print writes for the certificate's first extension `nid`; nullopt without one,
// or when it cannot be printed or is not UTF-8.
std::optional<std::string> extensionText(X509* certificate, std::int32_t nid);

// Empty results when the extension is missing.
std::set<Certificate::KeyUsage> parseKeyUsage(X509* certificate);
std::set<Certificate::ExtendedKeyUsage> parseExtendedKeyUsage(X509* certificate);
std::vector<SubjectAlternativeName> parseSubjectAlternativeNames(X509* certificate);

// The same readers on printed text ("Digital Signature, Certificate Sign", "DNS:a, IP Address:1.2.3.4").
std::set<Certificate::KeyUsage> keyUsageFromText(std::string_view text);
std::set<Certificate::ExtendedKeyUsage> extendedKeyUsageFromText(std::string_view text);
std::vector<SubjectAlternativeName> subjectAlternativeNamesFromText(std::string_view text);

}  // namespace corvantis::crypto::PKIBuilder
