#include "CorvantisCrypto/Certificates/OpenSSLKeyBacking.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/Base64.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"

namespace corvantis::crypto {

namespace {

// Runs one writer into a fresh memory buffer; its bytes only when it reported 1 and all of them
// could be read back.
template <typename Writer>
std::optional<Data> writeToMemory(Writer&& writer) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::nullopt;
  std::optional<Data> result;
  if (writer(bio) == 1) result = collectMemoryBIO(bio);
  BIO_free(bio);
  return result;
}

std::optional<std::string> asText(std::optional<Data> bytes) {
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::shared_ptr<OpenSSLKeyBacking> OpenSSLKeyBacking::create(std::shared_ptr<OpenSSLKey> opensslKey,
                                                             std::optional<Key::KeyClass> keyClass,
                                                             std::optional<Key::KeyType> keyType) {
  if (!opensslKey) return nullptr;
  if (keyClass && *keyClass != opensslKey->keyClass()) return nullptr;
  if (keyType && *keyType != opensslKey->keyType()) return nullptr;
  return std::make_shared<OpenSSLKeyBacking>(std::move(opensslKey));
}

std::int64_t OpenSSLKeyBacking::keySize() const { return EVP_PKEY_get_bits(opensslKey_->key()); }

std::optional<Data> OpenSSLKeyBacking::rawData() const {
  EVP_PKEY* key = opensslKey_->key();
  if (keyClass() == Key::KeyClass::publicKey) {
    return writeToMemory([key](BIO* bio) { return i2d_PUBKEY_bio(bio, key); });
  }
  return writeToMemory([key](BIO* bio) { return i2d_PrivateKey_bio(bio, key); });
}

std::optional<Data> OpenSSLKeyBacking::pkcs8Data() const {
  if (keyClass() != Key::KeyClass::privateKey) return std::nullopt;
  EVP_PKEY* key = opensslKey_->key();
  return writeToMemory(
      [key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::optional<std::string> OpenSSLKeyBacking::base64String() const {
  auto raw = rawData();
  if (!raw) return std::nullopt;
  return base64Encoded(*raw);
}

std::optional<std::string> OpenSSLKeyBacking::pemString() const {
  EVP_PKEY* key = opensslKey_->key();
  if (keyClass() == Key::KeyClass::publicKey) {
    return asText(writeToMemory([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); }));
  }
  return asText(writeToMemory([key](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }));
}

std::optional<Data> OpenSSLKeyBacking::securityRawData() const {
  if (keyType() != Key::KeyType::ec) return rawData();
  EVP_PKEY* key = opensslKey_->key();
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1 || length == 0) {
    return std::nullopt;
  }
  Data point(length);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
      length == 0) {
    return std::nullopt;
  }
  point.resize(length);

  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1 || scalar == nullptr) {
    BN_free(scalar);
    return point;  // a public key
  }
  const std::size_t scalarLength = (point.size() - 1) / 2;
  Data out = point;
  out.resize(point.size() + scalarLength);
  const int written = BN_bn2binpad(scalar, out.data() + point.size(), static_cast<int>(scalarLength));
  BN_clear_free(scalar);
  if (written < 0 || static_cast<std::size_t>(written) != scalarLength) return std::nullopt;
  return out;
}

}  // namespace corvantis::crypto
