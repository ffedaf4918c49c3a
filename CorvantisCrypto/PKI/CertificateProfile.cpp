#include "CorvantisCrypto/PKI/CertificateProfile.hpp"

#include "CorvantisCrypto/PKI/HashMix.hpp"

namespace corvantis::crypto {

namespace {

using KeyUsage = Certificate::KeyUsage;
using ExtendedKeyUsage = Certificate::ExtendedKeyUsage;

CertificateProfile authority(std::optional<std::int64_t> pathLength) {
  CertificateProfile profile;
  profile.basicConstraints = CertificateProfile::BasicConstraints{true, pathLength};
  profile.keyUsage = {KeyUsage::keyCertSign, KeyUsage::cRLSign};
  profile.includeSubjectKeyIdentifier = true;
  profile.includeAuthorityKeyIdentifier = true;
  return profile;
}

CertificateProfile server(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
  CertificateProfile profile;
  profile.basicConstraints = CertificateProfile::BasicConstraints{false, std::nullopt};
  profile.keyUsage = {KeyUsage::digitalSignature, KeyUsage::keyEncipherment};
  profile.extendedKeyUsage = {{ExtendedKeyUsage::Kind::serverAuth, {}}};
  for (const auto& name : dnsNames) profile.subjectAlternativeNames.push_back(SubjectAlternativeName::dns(name));
  for (const auto& address : ipAddresses)
    profile.subjectAlternativeNames.push_back(SubjectAlternativeName::ipAddress(address));
  profile.includeSubjectKeyIdentifier = true;
  profile.includeAuthorityKeyIdentifier = true;
  return profile;
}

template <typename T>
std::size_t hashAll(std::size_t seed, const T& values) {
  for (const auto& value : values) seed = hashMix(seed, std::hash<std::decay_t<decltype(value)>>()(value));
  return seed;
}

}  // namespace

std::string_view configurationName(KeyUsage usage) {
  switch (usage) {
    case KeyUsage::digitalSignature: return "digitalSignature";
    case KeyUsage::nonRepudiation: return "nonRepudiation";
    case KeyUsage::keyEncipherment: return "keyEncipherment";
    case KeyUsage::dataEncipherment: return "dataEncipherment";
    case KeyUsage::keyAgreement: return "keyAgreement";
    case KeyUsage::keyCertSign: return "keyCertSign";
    case KeyUsage::cRLSign: return "cRLSign";
  }
  return {};
}

std::string configurationName(const ExtendedKeyUsage& usage) {
  switch (usage.kind) {
    case ExtendedKeyUsage::Kind::serverAuth: return "serverAuth";
    case ExtendedKeyUsage::Kind::clientAuth: return "clientAuth";
    case ExtendedKeyUsage::Kind::codeSigning: return "codeSigning";
    case ExtendedKeyUsage::Kind::emailProtection: return "emailProtection";
    case ExtendedKeyUsage::Kind::timeStamping: return "timeStamping";
    case ExtendedKeyUsage::Kind::ocspSigning: return "OCSPSigning";
    case ExtendedKeyUsage::Kind::customOID: return usage.oid;
  }
  return {};
}

std::vector<std::string> PKIBuilder::keyUsageOpenSSLNames(const std::set<KeyUsage>& usages) {
  std::vector<std::string> names;
  for (const auto usage : usages) names.emplace_back(configurationName(usage));
  return names;
}

std::vector<std::string> PKIBuilder::extendedKeyUsageOpenSSLNames(const std::set<ExtendedKeyUsage>& usages) {
  std::vector<std::string> names;
  for (const auto& usage : usages) names.push_back(configurationName(usage));
  return names;
}

CertificateProfile CertificateProfile::rootCertificateAuthority(std::optional<std::int64_t> pathLength) {
  return authority(pathLength);
}

CertificateProfile CertificateProfile::intermediateCertificateAuthority(std::optional<std::int64_t> pathLength) {
  return authority(pathLength);
}

CertificateProfile CertificateProfile::openVPNServer(const std::vector<std::string>& dnsNames,
                                                     const std::vector<std::string>& ipAddresses,
                                                     bool includeNetscapeCertType) {
  CertificateProfile profile = server(dnsNames, ipAddresses);
  profile.includeOpenVPNNetscapeCertTypeServer = includeNetscapeCertType;
  return profile;
}

CertificateProfile CertificateProfile::openVPNClient(bool includeNetscapeCertType) {
  CertificateProfile profile;
  profile.basicConstraints = BasicConstraints{false, std::nullopt};
  profile.keyUsage = {KeyUsage::digitalSignature};
  profile.extendedKeyUsage = {{ExtendedKeyUsage::Kind::clientAuth, {}}};
  profile.includeSubjectKeyIdentifier = true;
  profile.includeAuthorityKeyIdentifier = true;
  profile.includeOpenVPNNetscapeCertTypeClient = includeNetscapeCertType;
  return profile;
}

CertificateProfile CertificateProfile::tlsServer(const std::vector<std::string>& dnsNames,
                                                 const std::vector<std::string>& ipAddresses) {
  return server(dnsNames, ipAddresses);
}

}  // namespace corvantis::crypto

using namespace corvantis::crypto;

std::size_t std::hash<Certificate::ExtendedKeyUsage>::operator()(const Certificate::ExtendedKeyUsage& value) const noexcept {
  return hashMix(static_cast<std::size_t>(value.kind), std::hash<std::string>()(value.oid));
}

std::size_t std::hash<SubjectAlternativeName>::operator()(const SubjectAlternativeName& value) const noexcept {
  return hashMix(static_cast<std::size_t>(value.kind), std::hash<std::string>()(value.value));
}

std::size_t std::hash<CustomX509Extension>::operator()(const CustomX509Extension& value) const noexcept {
  return hashMix(hashMix(std::hash<std::string>()(value.oid), value.critical ? 1 : 0), hashBytes(value.valueDER));
}

std::size_t std::hash<CertificateProfile::BasicConstraints>::operator()(
    const CertificateProfile::BasicConstraints& value) const noexcept {
  return hashMix(value.isCA ? 1 : 0, std::hash<std::optional<std::int64_t>>()(value.pathLength));
}

std::size_t std::hash<CertificateProfile>::operator()(const CertificateProfile& value) const noexcept {
  std::size_t seed = std::hash<std::optional<CertificateProfile::BasicConstraints>>()(value.basicConstraints);
  seed = hashAll(seed, value.keyUsage);
  seed = hashAll(seed, value.extendedKeyUsage);
  seed = hashAll(seed, value.subjectAlternativeNames);
  seed = hashMix(seed, value.includeSubjectKeyIdentifier ? 1 : 0);
  seed = hashMix(seed, value.includeAuthorityKeyIdentifier ? 2 : 0);
  seed = hashAll(seed, value.customExtensions);
  seed = hashMix(seed, value.includeOpenVPNNetscapeCertTypeServer ? 4 : 0);
  return hashMix(seed, value.includeOpenVPNNetscapeCertTypeClient ? 8 : 0);
}
