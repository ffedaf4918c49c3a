// The values derived from a certificate's fields, the signature-algorithm table and matching.
#include <array>
#include <unordered_map>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/Digest.hpp"

namespace corvantis::crypto {

namespace {

using Algorithm = Certificate::Algorithm;

struct AlgorithmRow {
  Algorithm algorithm;
  std::string_view text;
  std::string_view oid;  // empty for unknown
  std::string_view displayName;
};

constexpr std::array<AlgorithmRow, 21> kAlgorithms = {{
    {Algorithm::unknown, "Unknown", "", "Unknown"},
    {Algorithm::rsaEncryption, "RsaEncryption", "1.2.840.113549.1.1.1", "RSA"},
    {Algorithm::dsa, "Dsa", "1.2.840.10040.4.1", "DSA"},
    {Algorithm::md2WithRsaEncryption, "md2WithRsaEncryption", "1.2.840.113549.1.1.2", "RSA/MD2"},
    {Algorithm::md4WithRsaEncryption, "md4WithRsaEncryption", "1.2.840.113549.1.1.3", "RSA/MD4"},
    {Algorithm::md5WithRsaEncryption, "md5WithRsaEncryption", "1.2.840.113549.1.1.4", "RSA/MD5"},
    {Algorithm::sha1WithRsaEncryption, "sha1WithRsaEncryption", "1.2.840.113549.1.1.5", "RSA/SHA1"},
    {Algorithm::sha224WithRsaEncryption, "sha224WithRsaEncryption", "1.2.840.113549.1.1.14", "RSA/SHA224"},
    {Algorithm::sha256WithRsaEncryption, "sha256WithRsaEncryption", "1.2.840.113549.1.1.11", "RSA/SHA256"},
    {Algorithm::sha384WithRsaEncryption, "sha384WithRsaEncryption", "1.2.840.113549.1.1.12", "RSA/SHA384"},
    {Algorithm::sha512WithRsaEncryption, "sha512WithRsaEncryption", "1.2.840.113549.1.1.13", "RSA/SHA512"},
    {Algorithm::dsaWithSha1, "dsaWithSha1", "1.2.840.10040.4.3", "DSA/SHA1"},
    {Algorithm::dsaWithSha224, "dsaWithSha224", "2.16.840.1.101.3.4.3.1", "DSA/SHA224"},
    {Algorithm::dsaWithSha256, "dsaWithSha256", "2.16.840.1.101.3.4.3.2", "DSA/SHA256"},
    {Algorithm::ecdsaWithSha1, "ecdsaWithSha1", "1.2.840.10045.4.1", "ECDSA/SHA1"},
    {Algorithm::ecdsaWithSha224, "ecdsaWithSha224", "1.2.840.10045.4.3.1", "ECDSA/SHA224"},
    {Algorithm::ecdsaWithSha256, "ecdsaWithSha256", "1.2.840.10045.4.3.2", "ECDSA/SHA256"},
    {Algorithm::ecdsaWithSha384, "ecdsaWithSha384", "1.2.840.10045.4.3.3", "ECDSA/SHA384"},
    {Algorithm::ecdsaWithSha512, "ecdsaWithSha512", "1.2.840.10045.4.3.4", "ECDSA/SHA512"},
    {Algorithm::ed25519, "ed25519", "1.3.101.112", "Ed25519"},
    {Algorithm::ed448, "ed448", "1.3.101.113", "Ed448"},
}};

// Built once on first use (function-local statics), then only read.
const std::unordered_map<std::string_view, Algorithm>& algorithmsByOID() {
  static const auto table = [] {
    std::unordered_map<std::string_view, Algorithm> map;
    for (const auto& row : kAlgorithms) {
      if (!row.oid.empty()) map.emplace(row.oid, row.algorithm);
    }
    return map;
  }();
  return table;
}

std::string upperHex(const Data& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

template <typename Test>
CertificateList keeping(const CertificateList& certificates, Test&& test) {
  CertificateList kept;
  for (const auto& certificate : certificates) {
    if (certificate && test(*certificate)) kept.push_back(certificate);
  }
  return kept;
}

}  // namespace

std::string_view rawValue(Algorithm algorithm) {
  for (const auto& row : kAlgorithms) {
    if (row.algorithm == algorithm) return row.text;
  }
  return "Unknown";
}

std::optional<Algorithm> certificateAlgorithmFromRawValue(std::string_view text) {
  for (const auto& row : kAlgorithms) {
    if (row.text == text) return row.algorithm;
  }
  return std::nullopt;
}

std::string_view displayName(Algorithm algorithm) {
  for (const auto& row : kAlgorithms) {
    if (row.algorithm == algorithm && !row.oid.empty()) return row.displayName;
  }
  return "Unknown";
}

Algorithm certificateAlgorithmFromOID(std::string_view oid) {
  const auto& table = algorithmsByOID();
  auto found = table.find(oid);
  return found == table.end() ? Algorithm::unknown : found->second;
}

std::optional<BigNumber> Certificate::serialNumber() const {
  auto data = serialNumberData();
  if (!data) return std::nullopt;
  return BigNumber::fromData(*data);
}

std::optional<std::string> Certificate::serialNumberString() const {
  auto data = serialNumberData();
  if (!data) return std::nullopt;
  return upperHex(*data);
}

bool Certificate::isExpired(Date now) const {
  auto end = notAfter();
  return end && *end < now;
}

std::string Certificate::sha1Fingerprint() const { return sha1HexDigest(derData()); }

std::string Certificate::sha256Fingerprint() const { return sha256HexDigest(derData()); }

std::optional<Data> Certificate::publicKeySHA1() const {
  auto bytes = certificateBacking_->publicKeyData();
  if (!bytes) return std::nullopt;
  return sha1Digest(*bytes);
}

std::optional<Data> Certificate::publicKeySHA256() const {
  auto bytes = certificateBacking_->publicKeyData();
  if (!bytes) return std::nullopt;
  return sha256Digest(*bytes);
}

Algorithm Certificate::signatureAlgorithm() const {
  auto oid = certificateBacking_->signatureAlgorithmOID();
  return oid ? certificateAlgorithmFromOID(*oid) : Algorithm::unknown;
}

bool Certificate::matchesFingerprint(std::string_view fingerprint) const {
  const Data der = derData();
  return fingerprint == sha1HexDigest(der) || fingerprint == sha256HexDigest(der);
}

bool Certificate::subjectMatches(const DistinguishedName& pattern) const {
  auto name = subject();
  return name && pattern.matches(*name, true);
}

bool Certificate::issuerMatches(const DistinguishedName& pattern) const {
  auto name = issuer();
  return name && pattern.matches(*name, true);
}

CertificateList certificatesMatchingSubject(const DistinguishedName& pattern, const CertificateList& certificates) {
  return keeping(certificates, [&](const Certificate& c) { return c.subjectMatches(pattern); });
}

CertificateList certificatesMatchingIssuer(const DistinguishedName& pattern, const CertificateList& certificates) {
  return keeping(certificates, [&](const Certificate& c) { return c.issuerMatches(pattern); });
}

CertificateList certificatesMatchingFingerprint(std::string_view fingerprint, const CertificateList& certificates) {
  return keeping(certificates, [&](const Certificate& c) { return c.matchesFingerprint(fingerprint); });
}

}  // namespace corvantis::crypto
