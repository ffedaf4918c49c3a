// The PKI builder's export operations on keys and identities.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/Identity.hpp"
#include "CorvantisCrypto/Certificates/Key.hpp"
#include "CorvantisCrypto/Certificates/KeyBacking.hpp"
#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"
#include "CorvantisCrypto/Certificates/TextHelpers.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "CorvantisCrypto/PKI/OpenSSLPointers.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

namespace corvantis::crypto {

namespace {

Data bytesOf(const std::string& text) { return Data(text.begin(), text.end()); }

}  // namespace

EVP_PKEY* Key::makeOpenSSLKey() const {
  if (const auto backing = std::dynamic_pointer_cast<OpenSSLKeyBacking>(keyBacking_)) {
    EVP_PKEY* key = backing->opensslKey() ? backing->opensslKey()->key() : nullptr;
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
    return key;
  }
  const auto exported = keyBacking_ ? keyBacking_->rawData() : std::nullopt;
  if (!exported) return nullptr;
  return decodeDERStrict<EVP_PKEY>(*exported, d2i_AutoPrivateKey, EVP_PKEY_free);
}

std::shared_ptr<Key> Key::publicKey() const {
  if (keyClass_ == KeyClass::publicKey) return std::const_pointer_cast<Key>(shared_from_this());
  if (const auto backing = std::dynamic_pointer_cast<OpenSSLKeyBacking>(keyBacking_)) {
    EVP_PKEY* key = backing->opensslKey() ? backing->opensslKey()->key() : nullptr;
    if (key != nullptr && EVP_PKEY_up_ref(key) == 1) {
      if (auto wrapped = OpenSSLKey::create(key, KeyClass::publicKey)) return fromOpenSSLKey(std::move(wrapped));
    }
  }
  OwnedKey key(makeOpenSSLKey());
  if (!key) throw PKIError::opensslFailure("Unable to parse private key");
  OwnedBIO bio = newMemoryBIO();
  if (!bio) throw PKIError::opensslFailure("Unable to allocate public key BIO");
  std::optional<Data> der;
  if (i2d_PUBKEY_bio(bio.get(), key.get()) == 1) der = collectMemoryBIO(bio.get());
  auto result = der ? fromDerData(*der, keyType_, KeyClass::publicKey, PreferredBacking::openSSL) : nullptr;
  if (!result) throw PKIError::opensslFailure("Unable to derive public key");
  return result;
}

std::string Key::privateKeyPEM(PrivateKeyPEMEncoding encoding, const std::optional<std::string>& password) const {
  if (keyClass_ != KeyClass::privateKey) throw PKIError::invalidInput("Key is not a private key");
  if (password) throw PKIError::unsupported("Encrypted private key PEM export is not currently supported");
  if (encoding == PrivateKeyPEMEncoding::pkcs8) {
    const auto bytes = keyBacking_->pkcs8Data();
    if (!bytes || !isValidUTF8(*bytes)) throw PKIError::opensslFailure("Unable to export PKCS8 private key PEM");
    return std::string(bytes->begin(), bytes->end());
  }
  auto text = keyBacking_->pemString();
  if (!text) throw PKIError::opensslFailure("Unable to export private key PEM");
  return *text;
}

Data Key::exportKey(KeyFormat format, const std::optional<std::string>& password) const {
  if (password) throw PKIError::unsupported("Password-protected key export is not currently supported");
  switch (format) {
    case KeyFormat::pem:
      if (auto text = keyBacking_->pemString()) return bytesOf(*text);
      throw PKIError::opensslFailure("Unable to export PEM key");
    case KeyFormat::pkcs8:
      if (auto bytes = keyBacking_->pkcs8Data()) return *bytes;
      throw PKIError::opensslFailure("Unable to export PKCS8 key");
    case KeyFormat::pkcs12: throw PKIError::unsupported("PKCS#12 export is supported via Identity.exportPKCS12");
    case KeyFormat::base64:
      if (auto text = keyBacking_->base64String()) return bytesOf(*text);
      throw PKIError::opensslFailure("Unable to export Base64 key");
    case KeyFormat::raw:
      if (auto bytes = keyBacking_->rawData()) return *bytes;
      throw PKIError::opensslFailure("Unable to export raw key");
  }
  throw PKIError::opensslFailure("Unable to export raw key");
}

Data Key::signature(ByteView data, std::optional<SignatureAlgorithm> algorithm) const {
  auto result = keyBacking_->sign(data, algorithm);
  if (result.signature) return std::move(*result.signature);
  throw PKIError::opensslFailure(result.error.value_or("Unable to create signature"));
}

bool Key::verifySignature(ByteView signature, ByteView data, std::optional<SignatureAlgorithm> algorithm) const {
  const auto result = keyBacking_->verify(signature, data, algorithm);
  if (result.error) throw PKIError::opensslFailure(*result.error);
  return result.valid;
}

Data Identity::exportPKCS12(const std::string& password, const std::optional<std::string>& friendlyName,
                            bool includeChain) const {
  OpenSSL::loadProviders();
  OwnedKey key(key_ ? key_->makeOpenSSLKey() : nullptr);
  if (!key) throw PKIError::opensslFailure("Unable to read private key");
  OwnedX509 certificate(certificate_ ? decodeDERStrict<X509>(certificate_->derData(), d2i_X509, X509_free) : nullptr);
  if (!certificate) throw PKIError::opensslFailure("Unable to read certificate");

  std::vector<OwnedX509> chain;
  using OwnedStack = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * stack) { sk_X509_free(stack); })>;
  OwnedStack stack;
  if (includeChain) {
    stack.reset(sk_X509_new_null());
    if (!stack) throw PKIError::opensslFailureWithQueue("Unable to build PKCS#12");
    const auto ders = certificate_->derChain();
    for (std::size_t i = 1; i < ders.size(); ++i) {
      OwnedX509 link(decodeDERStrict<X509>(ders[i], d2i_X509, X509_free));
      if (!link) continue;
      if (sk_X509_push(stack.get(), link.get()) <= 0) ERR_clear_error();
      chain.push_back(std::move(link));
    }
  }
  // The password goes in as text even when empty: a null pointer would make a bundle without one.
  OwnedPKCS12 bundle(PKCS12_create(password.c_str(), friendlyName ? friendlyName->c_str() : nullptr, key.get(),
                                   certificate.get(), stack.get(), 0, 0, 0, 0, 0));
  if (!bundle) throw PKIError::opensslFailureWithQueue("Unable to build PKCS#12");
  OwnedBIO bio = newMemoryBIO();
  if (!bio) throw PKIError::opensslFailure("Unable to allocate PKCS#12 BIO");
  std::optional<Data> der;
  if (i2d_PKCS12_bio(bio.get(), bundle.get()) == 1) der = collectMemoryBIO(bio.get());
  if (!der) throw PKIError::opensslFailureWithQueue("Unable to serialize PKCS#12");
  return *der;
}

}  // namespace corvantis::crypto
