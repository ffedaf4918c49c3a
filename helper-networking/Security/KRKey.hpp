#pragma once

// One key with its kind, its class and the bytes it was made from, on an OpenSSL key of the
// certificate library. Reads raw (PKCS#1-style) bytes, PKCS#8 and SubjectPublicKeyInfo
// structures and PEM text, with its own small DER reader, and decrypts PBES2 (PBKDF2, then
// DES-EDE3-CBC) private keys.
//
// Keychain items of keys live in the helper's root-only key store (platform::SecItem): RSA and
// EC keys, public or private. Elsewhere, or for another kind, inKeychain is false,
// saveToKeychain fails with its "Save error: " log line and removeFromKeychain has nothing to
// delete.

#include "helper-networking/Buffer/KRBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvantis::crypto {
class Key;
}

namespace kr {

using KRKeyType = std::int32_t;   // 0 unknown, 1 RSA ... 11 ECSECPrimeRandom
using KRKeyClass = std::int32_t;  // 0 unknown, 1 public, 2 private, 3 symmetric

inline constexpr KRKeyType KRKeyTypeUnknown = 0, KRKeyTypeRSA = 1, KRKeyTypeDSA = 2, KRKeyTypeAES = 3,
                           KRKeyTypeDES = 4, KRKeyType3DES = 5, KRKeyTypeRC4 = 6, KRKeyTypeRC2 = 7,
                           KRKeyTypeCAST = 8, KRKeyTypeECDSA = 9, KRKeyTypeEC = 10, KRKeyTypeECSECPrimeRandom = 11;
inline constexpr KRKeyClass KRKeyClassUnknown = 0, KRKeyClassPublic = 1, KRKeyClassPrivate = 2,
                            KRKeyClassSymmetric = 3;

// PBKDF2 pseudo-random functions, numbered as the key-derivation selector has them.
inline constexpr std::uint32_t KRPRFHmacSHA1 = 1, KRPRFHmacSHA224 = 2, KRPRFHmacSHA256 = 3, KRPRFHmacSHA384 = 4,
                               KRPRFHmacSHA512 = 5;

// One decoded DER field: a NULL, a number (BOOLEAN, short INTEGER), bytes, text (OBJECT
// IDENTIFIER, strings) or, inside parseDERSequenceData, a nested SEQUENCE.
struct KRDERValue;
using KRDERList = std::vector<KRDERValue>;
struct KRDERNull {
    bool operator==(const KRDERNull&) const = default;
};
struct KRDERValue {
    std::variant<KRDERNull, std::int64_t, Data, std::string, KRDERList> value;
    bool operator==(const KRDERValue&) const = default;
};

class KRKey {
public:
    using KeyRef = std::shared_ptr<corvantis::crypto::Key>;

    static std::shared_ptr<KRKey> keyWithSecKeyRef(KeyRef key);
    static std::shared_ptr<KRKey> keyWithPKCS1Data(const Data& data, KRKeyType keyType, KRKeyClass keyClass);
    static std::shared_ptr<KRKey> keyWithPKCS8Data(const Data& data, KRKeyClass keyClass);
    static std::shared_ptr<KRKey> keyWithPEMData(const Data& data);
    static std::shared_ptr<KRKey> keyWithPEMString(const std::string& text);

    // Raw key bytes of the PEM text, with the class and kind found; nothing on failure.
    static std::optional<Data> PEMToPKCS1(const std::string& text, KRKeyClass* keyClass, KRKeyType* keyType);
    static std::optional<Data> PKCS8toPKCS1(const Data& data, KRKeyClass keyClass, KRKeyType* keyType);
    static std::optional<Data> decryptPKCS8(const Data& data, const std::string& password);
    static std::optional<Data> keyForPassword(const std::string& password, const Data& salt, std::size_t keySize,
                                              std::uint32_t iterations, std::uint32_t hash);
    // Needs a key of exactly 24 bytes.
    static std::optional<Data> DES3DecryptData(const Data& data, const Data& iv, const Data& key);
    // The first field's value; `header` gets its first two bytes (tag in the low half), `length`
    // its whole encoded length. Never reads past `data`.
    static std::optional<KRDERValue> parseNextDERField(const std::uint8_t* data, std::size_t size,
                                                       std::uint16_t* header, std::uint64_t* length);
    static std::optional<KRDERValue> parseNextDERField(const Data& data, std::uint16_t* header,
                                                       std::uint64_t* length);
    static KRDERList parseDERSequenceData(const Data& data);
    static std::optional<std::string> parseOid(const Data& data);
    static KRKeyType oidToKeyType(const std::string& oid);
    // The passphrase that wraps exported private keys and unwraps "ENCRYPTED" ones: nine
    // letters chosen at random once per process, so no password is built into the program.
    static const std::string& keyWrappingPassphrase();

    static std::string keyTypeAsString(KRKeyType keyType);

    KRKey() = default;
    explicit KRKey(KeyRef key);

    std::string keyTypeAsString() const { return keyTypeAsString(keyType_); }
    KRKeyType keyType() const { return keyType_; }
    void setKeyType(KRKeyType keyType) { keyType_ = keyType; }
    KRKeyClass keyClass() const { return keyClass_; }
    void setKeyClass(KRKeyClass keyClass) { keyClass_ = keyClass; }
    const KeyRef& secKeyRef() const { return secKeyRef_; }
    void setSecKeyRef(KeyRef key) { secKeyRef_ = std::move(key); }
    const std::optional<Data>& rawData() const { return rawData_; }
    void setRawData(std::optional<Data> data) { rawData_ = std::move(data); }
    void setKeySize(std::int64_t size) { keySize_ = size; }

    void updateAttributesFromSecKeyRef();
    std::int64_t keySize();
    std::optional<Data> keyAsPKCS1() const;
    std::optional<std::string> keyAsBase64() const;
    std::optional<std::string> keyAsPEM() const;

    bool inKeychain() const;
    bool saveToKeychain();
    bool removeFromKeychain();

private:
    static std::shared_ptr<KRKey> keyWithData(const Data& data, const std::optional<Data>& container,
                                              KRKeyType keyType, KRKeyClass keyClass);
    static std::optional<Data> PEMToPKCS1(const std::string& text, KRKeyClass* keyClass, KRKeyType* keyType,
                                          std::optional<Data>* container);

    KRKeyType keyType_ = KRKeyTypeUnknown;
    KRKeyClass keyClass_ = KRKeyClassUnknown;
    KeyRef secKeyRef_;
    std::optional<Data> rawData_;
    std::int64_t keySize_ = -1;
};

} // namespace kr
