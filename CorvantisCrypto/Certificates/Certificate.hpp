// An X.509 certificate, optionally the head of a chain. On Linux the OpenSSL backing is the one
// that exists; asking for the Security framework alone finds no certificate, and "automatic"
// always ends up on OpenSSL.
//
//   auto chain = Certificate::fromPemString(text);   // leaf first, then chainedCertificate()
//   chain->pemChainString();
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <openssl/types.h>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/BigNumber.hpp"
#include "CorvantisCrypto/Certificates/CertificateBacking.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"

namespace corvantis::crypto {

struct SubjectAlternativeName;

// Thrown by Certificate::decode.
class CertificateDecodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, typeMismatch, dataCorrupted };
  CertificateDecodingError(Kind kind, std::string key, const std::string& description)
      : std::runtime_error(description), kind_(kind), key_(std::move(key)) {}
  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  std::string description() const { return what(); }

 private:
  Kind kind_;
  std::string key_;
};

class Certificate final {
 public:
  using ByteView = std::span<const std::uint8_t>;
  using Date = CertificateBacking::Date;

  enum class Backing { appleSecurity, openSSL };
  enum class PreferredBacking { automatic, appleSecurity, openSSL };
  enum class KeyUsage {
    digitalSignature,
    nonRepudiation,
    keyEncipherment,
    dataEncipherment,
    keyAgreement,
    keyCertSign,
    cRLSign,
  };
  // The six named usages, or customOID carrying a dotted object identifier in `oid`.
  struct ExtendedKeyUsage {
    enum class Kind { serverAuth, clientAuth, codeSigning, emailProtection, timeStamping, ocspSigning, customOID };
    static ExtendedKeyUsage customOID(std::string oid) { return {Kind::customOID, std::move(oid)}; }

    Kind kind;
    std::string oid;

    friend auto operator<=>(const ExtendedKeyUsage&, const ExtendedKeyUsage&) = default;
  };
  enum class Algorithm {
    unknown,
    rsaEncryption,
    dsa,
    md2WithRsaEncryption,
    md4WithRsaEncryption,
    md5WithRsaEncryption,
    sha1WithRsaEncryption,
    sha224WithRsaEncryption,
    sha256WithRsaEncryption,
    sha384WithRsaEncryption,
    sha512WithRsaEncryption,
    dsaWithSha1,
    dsaWithSha224,
    dsaWithSha256,
    ecdsaWithSha1,
    ecdsaWithSha224,
    ecdsaWithSha256,
    ecdsaWithSha384,
    ecdsaWithSha512,
    ed25519,
    ed448,
  };

  enum class CertificateTrustState { trusted = 0, denied = 1, untrusted = 2 };

  // Readers: nullptr when the input does not parse.
  // Exactly one DER certificate; trailing bytes refuse it.
  static std::shared_ptr<Certificate> fromDerData(ByteView data,
                                                  PreferredBacking preferredBacking = PreferredBacking::automatic);
  // Every "-----BEGIN CERTIFICATE-----" block in order, linked as a chain; one bad block and
  // there is no certificate at all.
  static std::shared_ptr<Certificate> fromPemString(std::string_view text,
                                                    PreferredBacking preferredBacking = PreferredBacking::automatic);
  // As fromPemString; bytes that are not UTF-8 give nullptr.
  static std::shared_ptr<Certificate> fromPemData(ByteView data,
                                                  PreferredBacking preferredBacking = PreferredBacking::automatic);
  // PEM when the trimmed text starts with the certificate marker, DER otherwise.
  static std::shared_ptr<Certificate> fromPemOrDERData(ByteView data,
                                                       PreferredBacking preferredBacking = PreferredBacking::automatic);
  static std::shared_ptr<Certificate> fromContentsOf(const std::filesystem::path& file,
                                                     PreferredBacking preferredBacking = PreferredBacking::automatic);
  // Strict base64 of DER (no white space).
  static std::shared_ptr<Certificate> fromBase64DER(std::string_view text,
                                                    PreferredBacking preferredBacking = PreferredBacking::automatic);

  explicit Certificate(std::shared_ptr<CertificateBacking> backing) : certificateBacking_(std::move(backing)) {}
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  // Releases a long chain link by link instead of recursing once per link.
  ~Certificate();

  const std::shared_ptr<CertificateBacking>& certificateBacking() const { return certificateBacking_; }
  const std::shared_ptr<Certificate>& chainedCertificate() const { return chainedCertificate_; }
  void setChainedCertificate(std::shared_ptr<Certificate> next) { chainedCertificate_ = std::move(next); }
  // Everything reached through chainedCertificate(), in order, without this certificate.
  std::vector<std::shared_ptr<Certificate>> chainedCertificates() const;
  // This certificate followed by chainedCertificates().
  // Valid while this certificate lives.
  std::vector<const Certificate*> certificateChain() const;
  std::vector<Data> chainedCertificatesDER() const;
  // The PEM blocks of chainedCertificates() joined by LF; empty without a chain.
  std::string chainPEM() const;
  // Links this certificate to the first, the first to the second and so on; the last keeps its
  // own link. An empty list only clears this certificate's link; a link that would close a cycle
  // is left out.
  void setChain(const std::vector<std::shared_ptr<Certificate>>& chain);
  Backing backing() const;

  // Writers of this certificate only.
  Data derData() const { return certificateBacking_->derData(); }
  std::string base64DER() const;
  // BEGIN line and LF, base64 in 64-character lines joined by CR LF, LF, END line (no final LF).
  std::string pemString() const;
  // Writers of the whole chain, this certificate first.
  std::string pemChainString() const;
  std::vector<Data> derChain() const;
  std::vector<std::string> base64DERChain() const;
  std::string description() const { return shortDescription(); }

  // Equal when the whole DER chains are.
  friend bool operator==(const Certificate& a, const Certificate& b) { return a.derChain() == b.derChain(); }
  static bool optionalEquals(const std::shared_ptr<Certificate>& a, const std::shared_ptr<Certificate>& b);

  // {"pemData": pemChainString()}; decode throws CertificateDecodingError.
  nlohmann::json encode() const;
  static std::shared_ptr<Certificate> decode(const nlohmann::json& encoded);

  // Fields.
  std::optional<std::string> commonName() const { return certificateBacking_->commonName(); }
  std::optional<std::string> emailAddress() const { return certificateBacking_->emailAddress(); }
  std::shared_ptr<DistinguishedName> subject() const { return certificateBacking_->subject(); }
  std::shared_ptr<DistinguishedName> issuer() const { return certificateBacking_->issuer(); }
  std::optional<std::string> shortDescriptionIfAvailable() const { return certificateBacking_->shortDescription(); }
  std::string shortDescription() const { return shortDescriptionIfAvailable().value_or(std::string()); }
  std::optional<std::string> longDescription() const { return certificateBacking_->longDescription(); }
  std::optional<std::string> subjectSummary() const { return certificateBacking_->subjectSummary(); }
  std::optional<Data> serialNumberData() const { return certificateBacking_->serialNumberData(); }
  std::optional<BigNumber> serialNumber() const;
  // Upper-case hex, two digits a byte, no separators.
  std::optional<std::string> serialNumberString() const;
  std::optional<Date> notBefore() const { return certificateBacking_->notBefore(); }
  std::optional<Date> notAfter() const { return certificateBacking_->notAfter(); }
  // notAfter strictly before `now`; no end date is not expired.
  bool isExpired(Date now = std::chrono::system_clock::now()) const;
  std::shared_ptr<Key> publicKey() const { return certificateBacking_->publicKey(); }
  // Upper-case hex of the digest of derData(), no separators.
  std::string sha1Fingerprint() const;
  std::string sha256Fingerprint() const;
  std::optional<Data> publicKeySHA1() const;
  std::optional<Data> publicKeySHA256() const;
  Algorithm signatureAlgorithm() const;

  // Read from OpenSSL's printed extensions (built with the PKI library); empty when the
  // extension is missing or the DER does not decode.
  std::set<KeyUsage> keyUsage() const;
  std::set<ExtendedKeyUsage> extendedKeyUsage() const;
  std::vector<SubjectAlternativeName> subjectAlternativeNames() const;
  // X509_check_ca on the certificate; false when it does not decode.
  bool isCertificateAuthority() const;
  // `reader` on a temporary OpenSSL copy of this certificate; an empty result when the DER does
  // not decode.
  template <typename Result>
  Result withTemporaryX509(Result (*reader)(X509*)) const;

  // Exact text of either fingerprint (no case folding, no colons).
  bool matchesFingerprint(std::string_view fingerprint) const;
  // The pattern against the subject (issuer) with wildcards; false without one.
  bool subjectMatches(const DistinguishedName& pattern) const;
  bool issuerMatches(const DistinguishedName& pattern) const;

  // Server trust of this certificate with its chain for a TLS server of `host`, against the
  // system's roots plus the anchor and its chain. A host that trims to nothing is untrusted at
  // once. A failure the user may overrule asks through the trust panel when promptUser is set.
  CertificateTrustState evaluateServerTrust(std::string_view host, bool promptUser, std::string_view applicationName,
                                            const std::shared_ptr<Certificate>& anchorCertificate = nullptr) const;
  // The same for a host the caller has trimmed and found not empty.
  CertificateTrustState evaluateServerTrustTrimmedHost(
      std::string_view trimmedHost, bool promptUser, std::string_view applicationName,
      const std::shared_ptr<Certificate>& anchorCertificate = nullptr) const;
  // Trust against the given authority (and its chain) only; the host, when one is given, must
  // match, and only then may the user be asked.
  CertificateTrustState evaluateTrust(const std::shared_ptr<Certificate>& certificateAuthority,
                                      const std::optional<std::string>& host, bool promptUser,
                                      std::string_view applicationName) const;

 private:
  std::shared_ptr<CertificateBacking> certificateBacking_;
  std::shared_ptr<Certificate> chainedCertificate_;
};

inline bool operator!=(const Certificate& a, const Certificate& b) { return !(a == b); }

std::optional<Certificate::CertificateTrustState> certificateTrustStateFromRawValue(int value);
std::string_view rawValue(Certificate::Backing backing);
std::optional<Certificate::Backing> certificateBackingFromRawValue(std::string_view text);
std::string_view rawValue(Certificate::Algorithm algorithm);
std::optional<Certificate::Algorithm> certificateAlgorithmFromRawValue(std::string_view text);
// "RSA/SHA256" and the like; "Unknown" for unknown.
std::string_view displayName(Certificate::Algorithm algorithm);
// The case of a dotted signature-algorithm identifier; unknown for anything not in the table.
Certificate::Algorithm certificateAlgorithmFromOID(std::string_view oid);

// Drops the last certificate of the chain at `head` when it is self-signed (subject equal to
// issuer), changing the chain in place: nullptr when `head` itself is that certificate. Callers
// pass a copy of a chain others hold.
std::shared_ptr<Certificate> removingSelfSignedRoot(const std::shared_ptr<Certificate>& head);

using CertificateList = std::vector<std::shared_ptr<Certificate>>;
CertificateList certificatesMatchingSubject(const DistinguishedName& pattern, const CertificateList& certificates);
CertificateList certificatesMatchingIssuer(const DistinguishedName& pattern, const CertificateList& certificates);
CertificateList certificatesMatchingFingerprint(std::string_view fingerprint, const CertificateList& certificates);

}  // namespace corvantis::crypto
