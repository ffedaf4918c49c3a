#pragma once

// A key reference for key items: an RSA or EC key (NIST prime curves) held by OpenSSL.
//
//   auto key = SecKey::createWithData(pkcs1, SecItem::KeyType::rsa, SecItem::KeyClass::privateKey);
//   SecItem::Query add;
//   add.itemClass = SecItem::Class::key;
//   add.valueRef = key;
//   SecItem::add(add);                     // into the helper's root-only store

#include "platform/security/SecItem.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace platform {

class SecKey {
public:
    // The key's external representation: RSA as PKCS#1 DER (RSAPrivateKey or RSAPublicKey; a
    // public key may also come as SubjectPublicKeyInfo), EC as X9.63 (04 || X || Y, then K for
    // a private key) or, for a private key, SEC1 DER. Zero bytes after a DER structure are
    // ignored, as readers of PEM bodies leave one there. Nothing for anything else, symmetric
    // keys included.
    static std::shared_ptr<SecKey> createWithData(std::span<const std::uint8_t> data, SecItem::KeyType keyType,
                                                  SecItem::KeyClass keyClass);
    ~SecKey();
    SecKey(const SecKey&) = delete;
    SecKey& operator=(const SecKey&) = delete;

    SecItem::KeyType keyType() const { return keyType_; }
    SecItem::KeyClass keyClass() const { return keyClass_; }
    std::int64_t sizeInBits() const;
    // SHA-1 of the public key (PKCS#1 RSAPublicKey for RSA, the X9.63 point for EC): how a key
    // is found by value.
    const Data& applicationLabel() const { return applicationLabel_; }
    // RSA PKCS#1 DER, EC X9.63.
    const Data& externalRepresentation() const { return external_; }

    EVP_PKEY* openSSLKey() const { return key_; }

private:
    SecKey(EVP_PKEY* key, SecItem::KeyType type, SecItem::KeyClass keyClass);
    EVP_PKEY* key_;
    SecItem::KeyType keyType_;
    SecItem::KeyClass keyClass_;
    Data applicationLabel_;
    Data external_;
};

enum class SecExternalFormat { wrappedPKCS8 = 5, pemSequence = 10 };

// PEM-armoured export of a key. A private key only as wrappedPKCS8: "ENCRYPTED PRIVATE KEY",
// PKCS#8 in PBES2 with PBKDF2-HMAC-SHA1 and DES-EDE3-CBC under `passphrase`. A public key only
// as pemSequence: "PUBLIC KEY" (SubjectPublicKeyInfo). errSecParam for any other pairing or an
// empty passphrase.
OSStatus SecKeychainItemExport(const SecKey& key, SecExternalFormat format, std::string_view passphrase,
                               std::string* pem);

// Nine random ASCII letters, made on first use and kept only in this process's memory; what
// the helper wraps exported private keys with.
const std::string& keyWrappingPassphrase();

} // namespace platform
