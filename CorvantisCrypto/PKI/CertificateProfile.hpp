// Which X.509 extensions a certificate or signing request carries, and which issuer
// certificates an issued certificate takes along.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/Certificate.hpp"

namespace corvantis::crypto {

// The word OpenSSL's extension configuration language uses for the usage.
std::string_view configurationName(Certificate::KeyUsage usage);
// "OCSPSigning" for ocspSigning; the identifier itself for customOID.
std::string configurationName(const Certificate::ExtendedKeyUsage& usage);

namespace PKIBuilder {
std::vector<std::string> keyUsageOpenSSLNames(const std::set<Certificate::KeyUsage>& usages);
std::vector<std::string> extendedKeyUsageOpenSSLNames(const std::set<Certificate::ExtendedKeyUsage>& usages);
}  // namespace PKIBuilder

struct SubjectAlternativeName {
  enum class Kind { dns, ipAddress, uri, email };
  static SubjectAlternativeName dns(std::string value) { return {Kind::dns, std::move(value)}; }
  static SubjectAlternativeName ipAddress(std::string value) { return {Kind::ipAddress, std::move(value)}; }
  static SubjectAlternativeName uri(std::string value) { return {Kind::uri, std::move(value)}; }
  static SubjectAlternativeName email(std::string value) { return {Kind::email, std::move(value)}; }

  Kind kind;
  std::string value;

  friend bool operator==(const SubjectAlternativeName&, const SubjectAlternativeName&) = default;
};

struct CustomX509Extension {
  std::string oid;  // dotted form
  bool critical = false;
  Data valueDER;  // content of the extension's value octet string

  friend bool operator==(const CustomX509Extension&, const CustomX509Extension&) = default;
};

enum class ChainEmbedding { none, intermediatesOnly, fullChain };

struct CertificateProfile {
  struct BasicConstraints {
    bool isCA = false;
    // Written whenever set, also with isCA false.
    std::optional<std::int64_t> pathLength;

    friend bool operator==(const BasicConstraints&, const BasicConstraints&) = default;
  };

  std::optional<BasicConstraints> basicConstraints;
  std::set<Certificate::KeyUsage> keyUsage;
  std::set<Certificate::ExtendedKeyUsage> extendedKeyUsage;
  std::vector<SubjectAlternativeName> subjectAlternativeNames;
  bool includeSubjectKeyIdentifier = false;
  bool includeAuthorityKeyIdentifier = false;
  std::vector<CustomX509Extension> customExtensions;
  bool includeOpenVPNNetscapeCertTypeServer = false;
  bool includeOpenVPNNetscapeCertTypeClient = false;

  static CertificateProfile rootCertificateAuthority(std::optional<std::int64_t> pathLength = std::nullopt);
  static CertificateProfile intermediateCertificateAuthority(std::optional<std::int64_t> pathLength = std::nullopt);
  // Names are taken as they are: DNS names first, then addresses, each in the order given.
  static CertificateProfile openVPNServer(const std::vector<std::string>& dnsNames,
                                          const std::vector<std::string>& ipAddresses,
                                          bool includeNetscapeCertType = false);
  static CertificateProfile openVPNClient(bool includeNetscapeCertType = false);
  static CertificateProfile tlsServer(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ipAddresses);

  friend bool operator==(const CertificateProfile&, const CertificateProfile&) = default;
};

}  // namespace corvantis::crypto

template <>
struct std::hash<corvantis::crypto::Certificate::ExtendedKeyUsage> {
  std::size_t operator()(const corvantis::crypto::Certificate::ExtendedKeyUsage& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::SubjectAlternativeName> {
  std::size_t operator()(const corvantis::crypto::SubjectAlternativeName& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::CustomX509Extension> {
  std::size_t operator()(const corvantis::crypto::CustomX509Extension& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::CertificateProfile::BasicConstraints> {
  std::size_t operator()(const corvantis::crypto::CertificateProfile::BasicConstraints& value) const noexcept;
};
template <>
struct std::hash<corvantis::crypto::CertificateProfile> {
  std::size_t operator()(const corvantis::crypto::CertificateProfile& value) const noexcept;
};
