#include "CorvantisCrypto/Certificates/OpenSSLKey.hpp"

#include <climits>
#include <cstring>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "CorvantisCrypto/Certificates/OpenSSL.hpp"
#include "CorvantisCrypto/Certificates/DERHelpers.hpp"
#include "platform/security/PKCS12Work.hpp"

namespace corvantis::crypto {

namespace {

std::optional<Key::KeyType> keyTypeOfHandle(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return Key::KeyType::rsa;
    case EVP_PKEY_DSA: return Key::KeyType::dsa;
    case EVP_PKEY_EC: return Key::KeyType::ec;
    case EVP_PKEY_ED25519: return Key::KeyType::ed25519;
    case EVP_PKEY_ED448: return Key::KeyType::ed448;
    default: return std::nullopt;
  }
}

// OpenSSL's memory buffers take a signed int length.
bool fitsMemoryBuffer(std::span<const std::uint8_t> data) { return data.size() < std::size_t{INT_MAX}; }

BIO* memoryBuffer(std::span<const std::uint8_t> data) {
  if (!fitsMemoryBuffer(data)) return nullptr;
  static const std::uint8_t kEmpty = 0;
  return BIO_new_mem_buf(data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()));
}

}  // namespace

std::shared_ptr<OpenSSLKey> OpenSSLKey::create(EVP_PKEY* key, Key::KeyClass keyClass) {
  OpenSSL::loadProviders();
  if (key == nullptr) return nullptr;
  auto type = keyTypeOfHandle(key);
  if (!type) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::shared_ptr<OpenSSLKey>(new OpenSSLKey(key, keyClass, *type));
}

OpenSSLKey::~OpenSSLKey() { EVP_PKEY_free(key_); }

int opensslPasswordCallback(char* buffer, int size, int /*rwflag*/, void* userData) {
  if (buffer == nullptr || size < 1) return 0;
  if (userData == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  const char* password = static_cast<const char*>(userData);
  const std::size_t length = strnlen(password, static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, password, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

std::shared_ptr<OpenSSLKey> OpenSSLKey::readPEM(ByteView data, const std::optional<std::string>& password) {
  OpenSSL::loadProviders();
  BIO* bio = memoryBuffer(data);
  if (bio == nullptr) return nullptr;

  char* name = nullptr;
  char* header = nullptr;
  unsigned char* body = nullptr;
  long length = 0;
  std::optional<Key::KeyClass> keyClass;
  if (PEM_read_bio(bio, &name, &header, &body, &length) == 1 && name != nullptr) {
    const std::string_view label(name);
    if (label.find("PRIVATE KEY") != std::string_view::npos) {
      keyClass = Key::KeyClass::privateKey;
    } else if (label.find("PUBLIC KEY") != std::string_view::npos) {
      keyClass = Key::KeyClass::publicKey;
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(body);

  EVP_PKEY* key = nullptr;
  if (keyClass) {
    // The callback reads a zero-terminated text; no password is the empty one.
    const std::string secret = password.value_or(std::string());
    void* userData = const_cast<char*>(secret.c_str());
    BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr);
    key = *keyClass == Key::KeyClass::privateKey
              ? PEM_read_bio_PrivateKey(bio, nullptr, opensslPasswordCallback, userData)
              : PEM_read_bio_PUBKEY(bio, nullptr, opensslPasswordCallback, userData);
  }
  BIO_free(bio);
  if (key == nullptr) return nullptr;
  return create(key, *keyClass);
}

std::shared_ptr<OpenSSLKey> OpenSSLKey::readPKCS12(ByteView data, const std::optional<std::string>& password) {
  OpenSSL::loadProviders();
  BIO* bio = memoryBuffer(data);
  if (bio == nullptr) return nullptr;
  PKCS12* archive = d2i_PKCS12_bio(bio, nullptr);
  BIO_free(bio);
  if (archive == nullptr) return nullptr;
  if (!platform::detail::pkcs12IterationsWithin(archive, password ? password->c_str() : nullptr)) {
    PKCS12_free(archive);
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  const int parsed = PKCS12_parse(archive, password ? password->c_str() : nullptr, &key, nullptr, nullptr);
  PKCS12_free(archive);
  if (parsed != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return create(key, Key::KeyClass::privateKey);
}

std::shared_ptr<OpenSSLKey> OpenSSLKey::readDER(ByteView data, std::optional<Key::KeyClass> keyClass,
                                                std::optional<Key::KeyType> keyType) {
  OpenSSL::loadProviders();
  if (!fitsMemoryBuffer(data)) return nullptr;

  // A decoder that leaves bytes behind did not read this input.
  auto decodePublic = [&] { return decodeDERStrict<EVP_PKEY>(data, d2i_PUBKEY, EVP_PKEY_free); };
  auto decodePrivate = [&] { return decodeDERStrict<EVP_PKEY>(data, d2i_AutoPrivateKey, EVP_PKEY_free); };

  EVP_PKEY* key = nullptr;
  Key::KeyClass decodedClass = Key::KeyClass::publicKey;
  if (keyClass == Key::KeyClass::publicKey) {
    key = decodePublic();
  } else if (keyClass == Key::KeyClass::privateKey) {
    key = decodePrivate();
    decodedClass = Key::KeyClass::privateKey;
  } else {
    key = decodePublic();
    if (key == nullptr) {
      ERR_clear_error();
      key = decodePrivate();
      decodedClass = Key::KeyClass::privateKey;
    }
  }
  if (key == nullptr) return nullptr;
  auto result = create(key, decodedClass);
  if (result && keyType && result->keyType() != *keyType) return nullptr;
  return result;
}

}  // namespace corvantis::crypto
