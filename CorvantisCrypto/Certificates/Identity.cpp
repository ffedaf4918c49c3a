#include "CorvantisCrypto/Certificates/Identity.hpp"

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "CorvantisCrypto/Certificates/KeyBacking.hpp"

namespace corvantis::crypto {

namespace {

template <typename Test>
IdentityList keeping(const IdentityList& identities, Test test) {
  IdentityList kept;
  for (const auto& identity : identities) {
    if (identity && test(*identity)) kept.push_back(identity);
  }
  return kept;
}

}  // namespace

std::shared_ptr<Identity> Identity::create(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> key,
                                           bool onToken) {
  if (!certificate || !key) return nullptr;
  if (key->keyClass() != Key::KeyClass::privateKey) return nullptr;
  const bool certificateOnSecurity = certificate->certificateBacking()->isSecurityFramework();
  const bool keyOnSecurity = key->keyBacking()->isSecurityFramework();
  if (certificateOnSecurity != keyOnSecurity) return nullptr;
  if (auto publicKey = certificate->publicKey(); publicKey && publicKey->keyType() != key->keyType()) {
    return nullptr;
  }
  const Backing backing = certificateOnSecurity ? Backing::appleSecurity : Backing::openSSL;
  return std::shared_ptr<Identity>(new Identity(std::move(certificate), std::move(key), onToken, backing));
}

bool Identity::subjectMatches(const DistinguishedName& pattern) const {
  auto name = certificate_ ? certificate_->subject() : nullptr;
  return name && pattern.matches(*name, true);
}

bool Identity::issuerMatches(const DistinguishedName& pattern) const {
  auto name = certificate_ ? certificate_->issuer() : nullptr;
  return name && pattern.matches(*name, true);
}

bool Identity::matchesFingerprint(std::string_view fingerprint) const {
  if (!certificate_) return false;
  const Data der = certificate_->derData();
  // Empty DER has no fingerprint, not the digest of nothing.
  if (der.empty()) return false;
  return fingerprint == sha1HexDigest(der) || fingerprint == sha256HexDigest(der);
}

IdentityList identitiesMatchingSubject(const DistinguishedName& pattern, const IdentityList& identities) {
  return keeping(identities, [&](const Identity& identity) { return identity.subjectMatches(pattern); });
}

IdentityList identitiesMatchingIssuer(const DistinguishedName& pattern, const IdentityList& identities) {
  return keeping(identities, [&](const Identity& identity) { return identity.issuerMatches(pattern); });
}

IdentityList identitiesMatchingFingerprint(std::string_view fingerprint, const IdentityList& identities) {
  return keeping(identities, [&](const Identity& identity) { return identity.matchesFingerprint(fingerprint); });
}

std::string_view rawValue(Identity::Backing backing) {
  return backing == Identity::Backing::appleSecurity ? "AppleSecurity" : "OpenSSL";
}

std::optional<Identity::Backing> identityBackingFromRawValue(std::string_view text) {
  if (text == "AppleSecurity") return Identity::Backing::appleSecurity;
  if (text == "OpenSSL") return Identity::Backing::openSSL;
  return std::nullopt;
}

}  // namespace corvantis::crypto
