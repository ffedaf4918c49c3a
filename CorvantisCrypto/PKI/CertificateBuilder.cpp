#include "CorvantisCrypto/PKI/CertificateBuilder.hpp"

#include <chrono>
#include <climits>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"
#include "CorvantisCrypto/PKI/CertificateRequest.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/NameHelpers.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

namespace corvantis::crypto {

namespace {

X509* decodeCertificate(const Data& der) { return decodeDERStrict<X509>(der, d2i_X509, X509_free); }

// Both forms of the building procedure; `issuer` is null for the self-signed one, where
// `subjectKey` also signs.
std::shared_ptr<Certificate> build(const Key& subjectKey, const DistinguishedName& subject,
                                   const CertificateProfile& profile, const CertificateValidity& validity,
                                   const CertificateSerialNumber& serialNumber, SignatureDigest signatureDigest,
                                   const Identity* issuer, ChainEmbedding chainEmbedding) {
  const std::shared_ptr<Certificate> issuerCertificate = issuer != nullptr ? issuer->certificate() : nullptr;
  const std::shared_ptr<Key> issuerKey = issuer != nullptr ? issuer->key() : nullptr;
  OpenSSL::loadProviders();
  if (!(validity.notBefore < validity.notAfter))
    throw PKIError::invalidInput("Certificate notBefore must be before notAfter");
  PKIBuilder::validateCAExtendedKeyUsage(profile);
  OwnedX509 certificate(X509_new());
  if (!certificate) throw PKIError::opensslFailure("Unable to allocate X509 certificate");
  if (X509_set_version(certificate.get(), 2) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set certificate version");
  PKIBuilder::setSerialNumber(serialNumber, certificate.get());
  PKIBuilder::setValidity(validity, certificate.get());
  OwnedX509Name name(PKIBuilder::x509Name(subject));
  if (!name) throw PKIError::invalidInput("Invalid subject distinguished name");
  if (X509_set_subject_name(certificate.get(), name.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set subject name");
  OwnedKey publicKey(PKIBuilder::openSSLPublicKey(subjectKey));
  if (!publicKey) throw PKIError::opensslFailure("Unable to parse public key");
  if (X509_set_pubkey(certificate.get(), publicKey.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set certificate public key");

  OwnedX509 issuerX509;
  X509* issuerForExtensions = certificate.get();
  if (issuer != nullptr) {
    if (issuerCertificate) issuerX509.reset(decodeCertificate(issuerCertificate->derData()));
    if (!issuerX509) throw PKIError::opensslFailure("Unable to parse issuer certificate");
    issuerForExtensions = issuerX509.get();
  }
  const X509_NAME* issuerName = X509_get_subject_name(issuerForExtensions);
  if (issuerName == nullptr || X509_set_issuer_name(certificate.get(), issuerName) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set issuer name");
  PKIBuilder::addExtensions(certificate.get(), issuerForExtensions, profile);

  const Key* signer = issuer != nullptr ? issuerKey.get() : &subjectKey;
  OwnedKey signingKey(signer != nullptr ? signer->makeOpenSSLKey() : nullptr);
  if (!signingKey) throw PKIError::opensslFailure("Unable to parse issuer private key");
  const EVP_MD* digest = PKIBuilder::messageDigest(*signer, signatureDigest);
  if (X509_sign(certificate.get(), signingKey.get(), digest) < 1)
    throw PKIError::opensslFailureWithQueue("Unable to sign certificate");

  OwnedBIO bio = newMemoryBIO();
  if (!bio) throw PKIError::opensslFailure("Unable to allocate certificate BIO");
  std::optional<Data> der;
  if (i2d_X509_bio(bio.get(), certificate.get()) == 1) der = collectMemoryBIO(bio.get());
  auto result = der ? Certificate::fromDerData(*der, Certificate::PreferredBacking::openSSL) : nullptr;
  if (!result) throw PKIError::opensslFailureWithQueue("Unable to encode certificate");

  if (issuer != nullptr) {
    switch (chainEmbedding) {
      case ChainEmbedding::none: break;
      case ChainEmbedding::intermediatesOnly:
        result->setChainedCertificate(removingSelfSignedRoot(PKIBuilder::cloneChain(*issuerCertificate)));
        break;
      case ChainEmbedding::fullChain: result->setChainedCertificate(PKIBuilder::cloneChain(*issuerCertificate)); break;
    }
  }
  return result;
}

}  // namespace

void PKIBuilder::validateCAExtendedKeyUsage(const CertificateProfile& profile) {
  if (!profile.basicConstraints || !profile.basicConstraints->isCA) return;
  for (const auto& usage : profile.extendedKeyUsage) {
    if (usage.kind == Certificate::ExtendedKeyUsage::Kind::serverAuth ||
        usage.kind == Certificate::ExtendedKeyUsage::Kind::clientAuth)
      throw PKIError::invalidCertificateProfile("CA certificates must not include TLS client/server EKU");
  }
}

void PKIBuilder::setSerialNumber(const CertificateSerialNumber& serialNumber, X509* certificate) {
  const Data bytes = serialNumber.serialBytes();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw PKIError::opensslFailure("Unable to build serial BIGNUM");
  OwnedBIGNUM number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!number) throw PKIError::opensslFailureWithQueue("Unable to build serial BIGNUM");
  OwnedASN1Integer integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!integer) throw PKIError::opensslFailureWithQueue("Unable to create serial ASN.1 integer");
  if (X509_set_serialNumber(certificate, integer.get()) != 1)
    throw PKIError::opensslFailureWithQueue("Unable to set certificate serial number");
}

void PKIBuilder::setValidity(const CertificateValidity& validity, X509* certificate) {
  ASN1_TIME* notBefore = X509_getm_notBefore(certificate);
  ASN1_TIME* notAfter = X509_getm_notAfter(certificate);
  if (notBefore == nullptr || notAfter == nullptr)
    throw PKIError::opensslFailure("Unable to access certificate validity fields");
  for (const auto& [field, date] : {std::pair{notBefore, validity.notBefore}, std::pair{notAfter, validity.notAfter}}) {
    if (ASN1_TIME_set(field, static_cast<time_t>(secondsSince1970(date))) == nullptr)
      throw PKIError::opensslFailureWithQueue("Unable to set certificate validity");
  }
}

EVP_PKEY* PKIBuilder::openSSLPublicKey(const Key& key) {
  if (key.keyClass() == Key::KeyClass::privateKey ||
      std::dynamic_pointer_cast<OpenSSLKeyBacking>(key.keyBacking()) != nullptr)
    return key.makeOpenSSLKey();
  const auto bytes = key.keyBacking() ? key.keyBacking()->rawData() : std::nullopt;
  if (!bytes) return nullptr;
  return decodeDERStrict<EVP_PKEY>(*bytes, d2i_PUBKEY, EVP_PKEY_free);
}

void PKIBuilder::addExtensions(X509* certificate, X509* issuer, const CertificateProfile& profile) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  for (const auto& entry : extensionEntries(profile)) {
    OwnedX509Extension extension(makeExtension(entry, profile, &context, "Unable to create X509 extension"));
    if (X509_add_ext(certificate, extension.get(), -1) <= 0)
      throw PKIError::opensslFailureWithQueue("Unable to add certificate extension");
  }
  for (const auto& custom : profile.customExtensions) addCustomExtension(custom, certificate);
}

void PKIBuilder::addCustomExtension(const CustomX509Extension& extension, X509* certificate) {
  OwnedASN1Object object(extension.oid.find('\0') == std::string::npos ? OBJ_txt2obj(extension.oid.c_str(), 1)
                                                                       : nullptr);
  if (!object) throw PKIError::invalidInput("Invalid custom extension OID " + extension.oid);
  OwnedOctetString value(ASN1_OCTET_STRING_new());
  if (!value) throw PKIError::opensslFailure("Unable to allocate custom extension value");
  if (extension.valueDER.size() > static_cast<std::size_t>(INT_MAX) ||
      ASN1_STRING_set(value.get(), extension.valueDER.data(), static_cast<int>(extension.valueDER.size())) <= 0)
    throw PKIError::opensslFailureWithQueue("Unable to set custom extension value");
  OwnedX509Extension made(
      X509_EXTENSION_create_by_OBJ(nullptr, object.get(), extension.critical ? 1 : 0, value.get()));
  if (!made) throw PKIError::opensslFailureWithQueue("Unable to create custom extension");
  if (X509_add_ext(certificate, made.get(), -1) <= 0)
    throw PKIError::opensslFailureWithQueue("Unable to add custom extension");
}

std::shared_ptr<Identity> PKIBuilder::makeIdentity(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> key,
                                                   bool onToken, bool verifyKeyMatch) {
  if (!key || key->keyClass() != Key::KeyClass::privateKey) throw PKIError::invalidInput("Key is not a private key");
  if (verifyKeyMatch) {
    const auto certificateKey = certificate ? certificate->publicKey() : nullptr;
    std::shared_ptr<Key> ownKey;
    try {
      ownKey = key->publicKey();
    } catch (const PKIError&) {
      throw PKIError::keyCertificateMismatch();
    }
    const auto certificateBytes =
        certificateKey && certificateKey->keyBacking() ? certificateKey->keyBacking()->rawData() : std::nullopt;
    const auto ownBytes = ownKey && ownKey->keyBacking() ? ownKey->keyBacking()->rawData() : std::nullopt;
    if (!certificateBytes || !ownBytes || *certificateBytes != *ownBytes) throw PKIError::keyCertificateMismatch();
  }
  auto identity = Identity::create(std::move(certificate), std::move(key), onToken);
  if (!identity) throw PKIError::keyCertificateMismatch();
  return identity;
}

std::shared_ptr<Certificate> PKIBuilder::cloneChain(const Certificate& certificate) {
  const auto copy = [](const Certificate& original) {
    auto made = Certificate::fromDerData(original.derData(), Certificate::PreferredBacking::openSSL);
    if (!made) throw PKIError::opensslFailure("Unable to clone certificate chain");
    return made;
  };
  auto head = copy(certificate);
  auto tail = head;
  for (const Certificate* next = certificate.chainedCertificate().get(); next != nullptr;
       next = next->chainedCertificate().get()) {
    auto link = copy(*next);
    tail->setChainedCertificate(link);
    tail = std::move(link);
  }
  return head;
}

std::shared_ptr<Certificate> PKIBuilder::issueCertificate(const Key& publicKey, const DistinguishedName& subject,
                                                          const CertificateProfile& profile,
                                                          const CertificateValidity& validity,
                                                          const CertificateSerialNumber& serialNumber,
                                                          SignatureDigest signatureDigest, const Identity& issuer,
                                                          ChainEmbedding chainEmbedding) {
  return build(publicKey, subject, profile, validity, serialNumber, signatureDigest, &issuer, chainEmbedding);
}

std::shared_ptr<Certificate> PKIBuilder::selfSignCertificate(const Key& key, const DistinguishedName& subject,
                                                             const CertificateProfile& profile,
                                                             const CertificateValidity& validity,
                                                             const CertificateSerialNumber& serialNumber,
                                                             SignatureDigest signatureDigest) {
  return build(key, subject, profile, validity, serialNumber, signatureDigest, nullptr, ChainEmbedding::none);
}

std::shared_ptr<Certificate> removingSelfSignedRoot(const std::shared_ptr<Certificate>& head) {
  if (!head) return nullptr;
  std::shared_ptr<Certificate> previous;
  std::shared_ptr<Certificate> last = head;
  while (last->chainedCertificate()) {
    previous = last;
    last = last->chainedCertificate();
  }
  const auto subject = last->subject();
  const auto issuer = last->issuer();
  if (!subject || !issuer || !DistinguishedName::attributesEqual(subject->attributes(), issuer->attributes()))
    return head;
  if (!previous) return nullptr;
  previous->setChainedCertificate(nullptr);
  return head;
}

std::shared_ptr<Identity> Identity::make(std::shared_ptr<Certificate> certificate, std::shared_ptr<Key> key,
                                         bool onToken, bool verifyKeyMatch) {
  return PKIBuilder::makeIdentity(std::move(certificate), std::move(key), onToken, verifyKeyMatch);
}

}  // namespace corvantis::crypto
