// A certificate together with the private key that goes with it. On Linux both halves are
// OpenSSL-backed; there are no keychain identities to build one from.
//
//   auto identity = Identity::create(certificate, key);   // nullptr when they do not pair
//   identitiesMatchingFingerprint("AB12...", identities);
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"

namespace corvantis::crypto {

class Identity final {
 public:
  enum class Backing { appleSecurity, openSSL };

  // nullptr unless the key is private, both halves sit on the same kind of backing and, when
  // the certificate's public key can be read, its type is the key's. Only the algorithm family
  // is compared: an RSA certificate with an unrelated RSA key is accepted.
  static std::shared_ptr<Identity> create(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> key,
                                          bool onToken = false);

  // The PKI builder's pairing (built with the PKI library): a private key, a pair Identity::create
  // accepts and, with verifyKeyMatch, the same public key in both halves; throws PKIError.
  static std::shared_ptr<Identity> make(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> key,
                                        bool onToken = false, bool verifyKeyMatch = true);

  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::shared_ptr<Certificate>& certificate() const { return certificate_; }
  void setCertificate(std::shared_ptr<Certificate> certificate) { certificate_ = std::move(certificate); }
  const std::shared_ptr<Key>& key() const { return key_; }
  void setKey(std::shared_ptr<Key> key) { key_ = std::move(key); }
  bool onToken() const { return onToken_; }
  void setOnToken(bool onToken) { onToken_ = onToken; }
  Backing identityBacking() const { return identityBacking_; }

  // A PKCS#12 bundle (DER) of the key and certificate, with the chained certificates when asked;
  // an empty password protects the bundle with the empty password. Throws PKIError.
  Data exportPKCS12(const std::string& password, const std::optional<std::string>& friendlyName = std::nullopt,
                    bool includeChain = true) const;

  // The pattern, with wildcards, against the certificate's subject (issuer); false without one.
  bool subjectMatches(const DistinguishedName& pattern) const;
  bool issuerMatches(const DistinguishedName& pattern) const;
  // Exact upper-case hex of the SHA-1 or else the SHA-256 digest of the certificate's DER.
  bool matchesFingerprint(std::string_view fingerprint) const;

 private:
  Identity(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> key, bool onToken, Backing backing)
      : certificate_(std::move(certificate)), key_(std::move(key)), onToken_(onToken), identityBacking_(backing) {}

  std::shared_ptr<Certificate> certificate_;
  std::shared_ptr<Key> key_;
  bool onToken_;
  Backing identityBacking_;
};

using IdentityList = std::vector<std::shared_ptr<Identity>>;

IdentityList identitiesMatchingSubject(const DistinguishedName& pattern, const IdentityList& identities);
IdentityList identitiesMatchingIssuer(const DistinguishedName& pattern, const IdentityList& identities);
IdentityList identitiesMatchingFingerprint(std::string_view fingerprint, const IdentityList& identities);

// "AppleSecurity", "OpenSSL"; the reader matches exactly.
std::string_view rawValue(Identity::Backing backing);
std::optional<Identity::Backing> identityBackingFromRawValue(std::string_view text);

}  // namespace corvantis::crypto
