#include "CorvantisCrypto/PKI/UsageReaders.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CorvantisCrypto/Certificates/TextHelpers.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"

namespace corvantis::crypto {

namespace {

using KeyUsage = Certificate::KeyUsage;
using ExtendedKeyUsage = Certificate::ExtendedKeyUsage;

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The pieces between commas, trimmed, empty ones left out.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trimmingWhitespaceAndNewlines(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> PKIBuilder::extensionText(X509* certificate, std::int32_t nid) {
  const int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return std::nullopt;
  X509_EXTENSION* extension = X509_get_ext(certificate, index);
  if (extension == nullptr) return std::nullopt;
  OwnedBIO bio = newMemoryBIO();
  if (!bio) return std::nullopt;
  if (X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) return std::nullopt;
  const auto bytes = collectMemoryBIO(bio.get());
  if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::set<KeyUsage> PKIBuilder::keyUsageFromText(std::string_view text) {
  static const std::pair<std::string_view, KeyUsage> phrases[] = {
      {"digital signature", KeyUsage::digitalSignature}, {"non repudiation", KeyUsage::nonRepudiation},
      {"key encipherment", KeyUsage::keyEncipherment},   {"data encipherment", KeyUsage::dataEncipherment},
      {"key agreement", KeyUsage::keyAgreement},         {"certificate sign", KeyUsage::keyCertSign},
      {"key cert sign", KeyUsage::keyCertSign},          {"crl sign", KeyUsage::cRLSign},
  };
  const std::string lower = lowercased(text);
  std::set<KeyUsage> usages;
  for (const auto& [phrase, usage] : phrases) {
    if (lower.find(phrase) != std::string::npos) usages.insert(usage);
  }
  return usages;
}

std::set<ExtendedKeyUsage> PKIBuilder::extendedKeyUsageFromText(std::string_view text) {
  using Kind = ExtendedKeyUsage::Kind;
  static const std::pair<std::string_view, Kind> phrases[] = {
      {"tls web server authentication", Kind::serverAuth}, {"server authentication", Kind::serverAuth},
      {"serverauth", Kind::serverAuth},                    {"tls web client authentication", Kind::clientAuth},
      {"client authentication", Kind::clientAuth},         {"clientauth", Kind::clientAuth},
      {"code signing", Kind::codeSigning},                 {"e-mail protection", Kind::emailProtection},
      {"email protection", Kind::emailProtection},         {"time stamping", Kind::timeStamping},
      {"ocsp signing", Kind::ocspSigning},
  };
  const std::string lower = lowercased(text);
  std::set<ExtendedKeyUsage> usages;
  for (const std::string_view piece : pieces(lower)) {
    const auto found = std::find_if(std::begin(phrases), std::end(phrases),
                                    [&](const auto& phrase) { return phrase.first == piece; });
    if (found != std::end(phrases)) {
      usages.insert({found->second, {}});
    } else if (std::isdigit(static_cast<unsigned char>(piece.front()))) {
      usages.insert(ExtendedKeyUsage::customOID(std::string(piece)));
    }
  }
  return usages;
}

std::vector<SubjectAlternativeName> PKIBuilder::subjectAlternativeNamesFromText(std::string_view text) {
  static const std::pair<std::string_view, SubjectAlternativeName::Kind> prefixes[] = {
      {"DNS:", SubjectAlternativeName::Kind::dns},
      {"IP Address:", SubjectAlternativeName::Kind::ipAddress},
      {"URI:", SubjectAlternativeName::Kind::uri},
      {"email:", SubjectAlternativeName::Kind::email},
  };
  std::vector<SubjectAlternativeName> names;
  for (const std::string_view piece : pieces(text)) {
    for (const auto& [prefix, kind] : prefixes) {
      if (piece.starts_with(prefix)) {
        names.push_back({kind, std::string(piece.substr(prefix.size()))});
        break;
      }
    }
  }
  return names;
}

std::set<KeyUsage> PKIBuilder::parseKeyUsage(X509* certificate) {
  const auto text = extensionText(certificate, NID_key_usage);
  return text ? keyUsageFromText(*text) : std::set<KeyUsage>{};
}

std::set<ExtendedKeyUsage> PKIBuilder::parseExtendedKeyUsage(X509* certificate) {
  const auto text = extensionText(certificate, NID_ext_key_usage);
  return text ? extendedKeyUsageFromText(*text) : std::set<ExtendedKeyUsage>{};
}

std::vector<SubjectAlternativeName> PKIBuilder::parseSubjectAlternativeNames(X509* certificate) {
  const auto text = extensionText(certificate, NID_subject_alt_name);
  return text ? subjectAlternativeNamesFromText(*text) : std::vector<SubjectAlternativeName>{};
}

template <typename Result>
Result Certificate::withTemporaryX509(Result (*reader)(X509*)) const {
  OwnedX509 x509(decodeDERStrict<X509>(derData(), d2i_X509, X509_free));
  if (!x509) return Result{};
  return reader(x509.get());
}

template std::set<KeyUsage> Certificate::withTemporaryX509(std::set<KeyUsage> (*)(X509*)) const;
template std::set<ExtendedKeyUsage> Certificate::withTemporaryX509(std::set<ExtendedKeyUsage> (*)(X509*)) const;
template std::vector<SubjectAlternativeName> Certificate::withTemporaryX509(
    std::vector<SubjectAlternativeName> (*)(X509*)) const;

std::set<KeyUsage> Certificate::keyUsage() const { return withTemporaryX509(&PKIBuilder::parseKeyUsage); }

std::set<ExtendedKeyUsage> Certificate::extendedKeyUsage() const {
  return withTemporaryX509(&PKIBuilder::parseExtendedKeyUsage);
}

std::vector<SubjectAlternativeName> Certificate::subjectAlternativeNames() const {
  return withTemporaryX509(&PKIBuilder::parseSubjectAlternativeNames);
}

}  // namespace corvantis::crypto
